// Entry commands of the ksnup tool. Entries are named by their position
// among the entries in use (1 is the first), as ksnUP_GetEntryHandle counts.
// Values come from the C interface; the entry numbers and package files,
// which the C interface does not show, come from the keyword record.
#include "tools/ksnup/entry_commands.h"

#include <cstdio>
#include <cstdlib>

#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"

namespace ksnuptool {
namespace {

constexpr int kUsage = 2;

// An open handle, freed on every way out.
class EntryHandle {
 public:
  EntryHandle() = default;
  ~EntryHandle() {
    if (handle_ != 0) ksnUP_FreeEntryHandle(handle_);
  }
  EntryHandle(const EntryHandle&) = delete;
  EntryHandle& operator=(const EntryHandle&) = delete;
  uint32_t* out() { return &handle_; }
  uint32_t get() const { return handle_; }
  // Once deleted, the library has closed the handle itself.
  void forget() { handle_ = 0; }

 private:
  uint32_t handle_ = 0;
};

bool parsePosition(const std::string& text, uint32_t* position) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value == 0 || value > 99) return false;
  *position = static_cast<uint32_t>(value);
  return true;
}

using Getter = uint32_t (*)(uint32_t, char*, uint32_t, uint32_t*);

std::string readText(Getter getter, uint32_t handle) {
  std::string value(64, '\0');
  uint32_t required = 0;
  uint32_t code = getter(handle, value.data(), static_cast<uint32_t>(value.size()), &required);
  if (code == UPRC_BUFFER_OVERFLOW) {
    value.assign(required, '\0');
    code = getter(handle, value.data(), required, &required);
  }
  if (code != UPRC_OK) return {};
  value.resize(required - 1);
  return value;
}

// The entry number behind a position, walked as the library walks it.
int32_t entryNumberAt(uint32_t position) {
  PiUpKeyword reader(0);
  uint32_t seen = 0;
  for (int32_t number = 1; number <= 99; ++number) {
    ConfigString status = reader.readStatus(number);
    if (status == notFoundText) break;
    if (status == inUseText && ++seen == position) return number;
  }
  return 0;
}

std::vector<std::string> packageFiles(int32_t number) {
  PiUpKeyword reader(0);
  std::vector<std::string> names;
  for (int32_t p = 1; p <= 99; ++p) {
    ConfigString name = reader.readPackageFile(p, number);
    if (name == notFoundText) break;
    names.push_back(name.text);
  }
  return names;
}

std::string attributeNames(uint32_t word) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kBits[] = {{UPATTR_FILE_DRIVEN, "FileDriven"},
               {UPATTR_PKG_DRIVEN, "PkgDriven"},
               {UPATTR_SUB_DIRECTORY, "SubDirectory"},
               {UPATTR_ONE_PASS, "OnePass"},
               {UPATTR_BACKLEVEL, "Backlevel"}};
  std::string names;
  for (const auto& b : kBits)
    if (word & b.bit) names += (names.empty() ? "" : ",") + std::string(b.name);
  return names.empty() ? "-" : names;
}

std::string hex(uint32_t word) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%03x", word);
  return text;
}

struct EntryView {
  uint32_t position = 0;
  int32_t number = 0;
  std::string description, source, target, callback;
  uint32_t attributes = 0;
  std::vector<std::string> packages;
};

uint32_t readEntry(uint32_t position, EntryView* view) {
  EntryHandle handle;
  if (uint32_t code = ksnUP_GetEntryHandle(position, handle.out())) return code;
  view->position = position;
  view->number = entryNumberAt(position);
  view->description = readText(ksnUP_GetDescription, handle.get());
  view->source = readText(ksnUP_GetSourcePath, handle.get());
  view->target = readText(ksnUP_GetTargetPath, handle.get());
  view->callback = readText(ksnUP_GetCallbackDLL, handle.get());
  ksnUP_GetEntryAttributes(handle.get(), &view->attributes);
  view->packages = packageFiles(view->number);
  return UPRC_OK;
}

// Opens the entry at args[0] and runs `change` on its handle.
template <class Change>
int changeEntry(Output& out, const std::string& command, const Arguments& args,
                std::size_t argumentCount, Change change) {
  uint32_t position = 0;
  if (args.size() != argumentCount || !parsePosition(args[0], &position))
    return usageError(command, "wrong arguments");
  EntryHandle handle;
  if (uint32_t code = ksnUP_GetEntryHandle(position, handle.out())) return out.result(code);
  return out.result(change(handle));
}

}  // namespace

int usageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "ksnup %s: %s (see ksnup help)\n", command.c_str(), message.c_str());
  return kUsage;
}

int listEntries(Output& out, const Arguments& args) {
  if (!args.empty()) return usageError("list", "takes no arguments");
  out.beginList({{"POS", "position"},
                 {"NUM", "number"},
                 {"DESCRIPTION", "description"},
                 {"SOURCE", "source"},
                 {"TARGET", "target"},
                 {"ATTRIBUTES", "attributes"},
                 {"CALLBACK", "callbackDLL"},
                 {"PACKAGES", "packageFiles"}});
  for (uint32_t position = 1; position <= 99; ++position) {
    EntryView e;
    if (readEntry(position, &e) != UPRC_OK) break;
    std::string packages;
    for (const std::string& p : e.packages) packages += (packages.empty() ? "" : " ") + p;
    out.row({std::to_string(e.position), std::to_string(e.number), e.description, e.source,
             e.target, out.json() ? hex(e.attributes) : attributeNames(e.attributes), e.callback,
             packages});
  }
  out.endList();
  return 0;
}

int showEntry(Output& out, const Arguments& args) {
  uint32_t position = 0;
  if (args.size() != 1 || !parsePosition(args[0], &position))
    return usageError("show", "needs the position of an entry (1 to 99)");
  EntryView e;
  if (uint32_t code = readEntry(position, &e)) return out.result(code);
  out.beginObject();
  out.numberField("position", "position", e.position);
  out.numberField("entry number", "number", static_cast<uint64_t>(e.number));
  out.field("description", "description", e.description);
  out.field("source", "source", e.source);
  out.field("target", "target", e.target);
  out.numberField("attributes", "attributes", e.attributes,
                  hex(e.attributes) + " " + attributeNames(e.attributes));
  out.field("callback library", "callbackDLL", e.callback, e.callback.empty() ? "(none)" : "");
  out.listField("package files", "packageFiles", e.packages);
  out.endObject();
  return 0;
}

int createEntry(Output& out, const Arguments& args) {
  if (args.size() != 3) return usageError("create", "needs DESCRIPTION SOURCE TARGET");
  EntryHandle handle;
  uint32_t code =
      ksnUP_CreateUpdateEntry(args[0].c_str(), args[1].c_str(), args[2].c_str(), handle.out());
  return out.result(code);
}

int setEntry(Output& out, const Arguments& args) {
  using Setter = uint32_t (*)(uint32_t, const char*);
  static const struct {
    const char* field;
    Setter setter;
  } kFields[] = {{"description", ksnUP_SetDescription},
                 {"source", ksnUP_SetSourcePath},
                 {"target", ksnUP_SetTargetPath},
                 {"callback", ksnUP_SetCallbackDLL}};
  if (args.size() != 3)
    return usageError("set", "needs POSITION FIELD VALUE (FIELD: description, source, target, "
                             "callback or attributes)");
  const std::string& field = args[1];
  const std::string& value = args[2];
  if (field == "attributes") {
    char* end = nullptr;
    unsigned long word = std::strtoul(value.c_str(), &end, 0);
    if (value.empty() || *end != '\0') return usageError("set", "attributes need a number");
    return changeEntry(out, "set", args, 3, [&](EntryHandle& h) {
      return ksnUP_SetEntryAttributes(h.get(), static_cast<uint32_t>(word));
    });
  }
  for (const auto& f : kFields)
    if (field == f.field)
      return changeEntry(out, "set", args, 3,
                         [&](EntryHandle& h) { return f.setter(h.get(), value.c_str()); });
  return usageError("set", "unknown field '" + field + "'");
}

int deleteEntry(Output& out, const Arguments& args) {
  return changeEntry(out, "delete", args, 1, [](EntryHandle& h) {
    uint32_t code = ksnUP_DeleteEntry(h.get());
    if (code == UPRC_OK) h.forget();
    return code;
  });
}

int addPackage(Output& out, const Arguments& args) {
  return changeEntry(out, "add-package", args, 2,
                     [&](EntryHandle& h) { return ksnUP_AddPackageFile(h.get(), args[1].c_str()); });
}

int removePackage(Output& out, const Arguments& args) {
  return changeEntry(out, "remove-package", args, 2, [&](EntryHandle& h) {
    return ksnUP_RemovePackageFile(h.get(), args[1].c_str());
  });
}

}  // namespace ksnuptool
