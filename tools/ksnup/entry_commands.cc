// The entry commands of the ksnup tool: list, show, create, set, delete,
// hold and unhold.
// Entries are named by their entry number (1 to 99), which stays the same
// while other entries come and go. Every value is checked before the first
// write, so a refused command changes nothing. The writing commands hold the
// entry write guard (entry_write_guard.h) for their whole run, so an update
// run never sees its entry change under it.
#include <memory>
#include <optional>

#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"
#include "commands.h"
#include "entry_record.h"
#include "entry_write_guard.h"
#include "manifest/manifest_document.h"
#include "text_table.h"
#include "update/entry_records.h"
#include "update/plan.h"

namespace ksnuptool {
namespace {

// The values that create and set take; an option's count tells whether it
// was given.
struct EntryValues {
  // CLI11 writes the typed text straight into these strings, because addValueOptions binds them by
  // reference. The object must therefore stay at the same address from registration until the
  // command has run.
  std::string description, source, target, callback, attributes, requireSignature;
  // Slot i here, onOffOption[i] and kOptionNames[i] belong to the same option, so the three must
  // keep the same order and length.
  std::string onOff[5];  // by kOptionNames
  std::vector<std::string> packages;
  // Null until addValueOptions has run. The methods below call count() on these pointers without a
  // test, so they may be used only after registration.
  CLI::Option* descriptionOption = nullptr;
  CLI::Option* sourceOption = nullptr;
  CLI::Option* targetOption = nullptr;
  CLI::Option* callbackOption = nullptr;
  CLI::Option* attributesOption = nullptr;
  CLI::Option* requireSignatureOption = nullptr;

  // The value of --require-signature, when given.
  std::optional<bool> signatureRequired() const {
    bool on = false;
    // An absent option gives nullopt, while "off" gives an optional that holds false. Callers test
    // the optional itself to learn whether to write and dereference it for the value, so
    // `--require-signature off` still counts as a change.
    if (requireSignatureOption->count() == 0 || !parseOnOff(requireSignature, &on)) return std::nullopt;
    return on;
  }
  CLI::Option* onOffOption[5] = {};
  // --remove-dropped: a FileDriven update also removes what the source dropped.
  std::string removeDropped;
  CLI::Option* removeDroppedOption = nullptr;
  std::optional<bool> droppedRemoved() const {
    bool on = false;
    // Same three states as signatureRequired: not given, on, or off.
    if (removeDroppedOption->count() == 0 || !parseOnOff(removeDropped, &on)) return std::nullopt;
    return on;
  }

  // --signed-name, --signatures-required, --freshness: the rest of the
  // signed-source policy.
  std::string signedName, signaturesRequired, freshness;
  CLI::Option* signedNameOption = nullptr;
  CLI::Option* signaturesRequiredOption = nullptr;
  CLI::Option* freshnessOption = nullptr;
  bool anySignaturePolicy() const {
    return signedNameOption->count() + signaturesRequiredOption->count() + freshnessOption->count() > 0;
  }

  bool anyAttribute() const {
    // True when the attributes word has to be written at all; callers skip both reading and
    // writing it otherwise.
    bool any = attributesOption->count() > 0;
    for (CLI::Option* o : onOffOption) any = any || o->count() > 0;
    return any;
  }
  // The word from `current`: --attributes replaces it, then each on/off
  // option sets or clears its bit.
  uint32_t attributeWord(uint32_t current) const {
    // Bits that no option names pass through from `current`, so changing one option leaves the
    // rest of the word alone.
    uint32_t word = current;
    std::string ignored;
    // Has to come before the loop, or the whole word would overwrite the single options. For an
    // option whose bit is 0x4, `--attributes 0x11D` together with that option off gives 0x11D &
    // ~0x4 = 0x119.
    if (attributesOption->count() > 0) parseAttributesWord(attributes, &word, &ignored);
    for (int i = 0; i < 5; ++i) {
      bool on = false;
      if (onOffOption[i]->count() > 0 && parseOnOff(onOff[i], &on))
        word = on ? (word | kOptionNames[i].bit) : (word & ~kOptionNames[i].bit);
    }
    return word;
  }
};

// Shared by create and set. Each option is bound to a string in *v and its pointer stored there,
// so the command code can later tell an option that was not given from one given as an empty text.
// The checks run while CLI11 parses, before the command's callback and hence before the guard is
// taken or anything is written.
void addValueOptions(CLI::App* command, EntryValues* v, bool pathsRequired) {
  v->descriptionOption = command->add_option("--description", v->description, "what the entry updates")
                             ->check(textLengthCheck());
  v->sourceOption =
      command->add_option("--source", v->source, "where updates come from (a Windows-form path)")
          ->check(textLengthCheck());
  v->targetOption =
      command->add_option("--target", v->target, "what is updated (a Windows-form path)")
          ->check(textLengthCheck());
  // create needs the three texts for ksnUP_CreateUpdateEntry; set leaves them optional so that a
  // single property can be changed.
  if (pathsRequired) {
    v->descriptionOption->required();
    v->sourceOption->required();
    v->targetOption->required();
  }
  v->callbackOption =
      command->add_option("--callback", v->callback, "the callback library (empty: none)")
          ->check(textLengthCheck());
  for (int i = 0; i < 5; ++i)
    v->onOffOption[i] =
        command->add_option(std::string("--") + kOptionNames[i].option, v->onOff[i],
                            std::string("the ") + kOptionNames[i].option + " option")
            ->type_name("on|off")
            ->check(onOffCheck());
  v->attributesOption =
      command->add_option("--attributes", v->attributes,
                          "the whole attributes word, e.g. 0x11D (the on/off options apply after it)")
          ->type_name("WORD")
          ->check(attributesCheck());
  v->requireSignatureOption =
      command->add_option("--require-signature", v->requireSignature,
                          "update only from a source whose signed manifest checks out")
          ->type_name("on|off")
          ->check(onOffCheck());
  v->removeDroppedOption =
      command->add_option("--remove-dropped", v->removeDropped,
                          "a file-driven update also removes the files its earlier updates placed "
                          "that the source no longer has")
          ->type_name("on|off")
          ->check(onOffCheck());
  v->signedNameOption =
      command->add_option("--signed-name", v->signedName,
                          "take only a signed manifest that bears this name (empty: any name)")
          ->type_name("NAME")
          ->check(CLI::Validator(
              [](std::string& text) -> std::string {
                // In a CLI11 validator an empty result means accepted and any other text is the
                // error shown. The empty name is let through on purpose, since it is how a name
                // set earlier is taken away again.
                return text.empty() || ksnmanifest::isPartName(text)
                           ? std::string()
                           : "a name is 1 to 64 letters, digits, '.', '-' and '_'";
              },
              ""));
  // Bound to a string, not a number; writeSignaturePolicy converts it with std::stoul, which
  // throws on text that is not a number. The range check here is what keeps such text from getting
  // that far.
  v->signaturesRequiredOption =
      command->add_option("--signatures-required", v->signaturesRequired,
                          "distinct trusted keys that must have signed the manifest (1 to 9, default 1)")
          ->type_name("N")
          ->check(CLI::Range(1, 9));
  // The upper bound of 8760 hours is 365 days.
  v->freshnessOption =
      command->add_option("--freshness", v->freshness,
                          "take only a source whose signed timestamp is at most this many hours old "
                          "(0: no timestamp needed)")
          ->type_name("HOURS")
          ->check(CLI::Range(0, 8760));
}

// Writes the signed-source policy options that were given; the first
// failing code, or 0.
uint32_t writeSignaturePolicy(uint32_t handle, const EntryValues& v) {
  // Each step runs only while code is still UPRC_OK, so the first failure skips the remaining
  // calls and is the code returned. With none of the three options given, no call is made and the
  // result is UPRC_OK.
  uint32_t code = UPRC_OK;
  if (code == UPRC_OK && v.signedNameOption->count() > 0) code = ksnUP_SetSignedName(handle, v.signedName.c_str());
  if (code == UPRC_OK && v.signaturesRequiredOption->count() > 0)
    code = ksnUP_SetSignaturesRequired(handle, static_cast<uint32_t>(std::stoul(v.signaturesRequired)));
  if (code == UPRC_OK && v.freshnessOption->count() > 0)
    code = ksnUP_SetFreshnessHours(handle, static_cast<uint32_t>(std::stoul(v.freshness)));
  return code;
}

void listCommand(Tool& tool) {
  const std::vector<EntryRecord> entries = readAllEntries(tool);
  // Handled before the test for no entries, so a script that asks for JSON gets an empty array and
  // not the "(no entries)" text.
  if (tool.json) {
    Json list = Json::array();
    for (const EntryRecord& e : entries) list.push_back(entryToJson(e));
    tool.printJson(list);
    return;
  }
  if (entries.empty()) {
    tool.print("(no entries)\n");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const EntryRecord& e : entries) {
    std::string packages;
    // The separator goes in front of each name but the first: files a.cab and b.cab become "a.cab,
    // b.cab".
    for (const std::string& p : e.packageFiles) packages += (packages.empty() ? "" : ", ") + p;
    rows.push_back({std::to_string(e.number), e.description, e.source, e.target, e.timeText,
                    e.held ? "held" : "-", optionNames(e.attributes), e.callback, packages});
  }
  tool.print(renderTable(
      {"NUM", "DESCRIPTION", "SOURCE", "TARGET", "LAST UPDATE", "HELD", "OPTIONS", "CALLBACK",
       "PACKAGES"},
      rows));
}

void showCommand(Tool& tool, uint32_t number) {
  EntryHandle handle = openEntryOrFail(tool, number);
  EntryRecord e;
  // A nonzero code is a failure. The lines below use e without another test, so they depend on
  // fail not returning.
  if (uint32_t code = readEntry(handle.get(), &e)) tool.fail("entry " + std::to_string(number), code);
  if (tool.json) {
    tool.printJson(entryToJson(e));
    return;
  }
  // A 32-bit word takes at most 11 bytes here: "0x", eight digits and the ending null. Short words
  // are padded to three digits, so 0x1 prints as 0x001.
  char word[16];
  std::snprintf(word, sizeof word, "0x%03X", e.attributes);
  std::vector<std::pair<std::string, std::string>> fields = {
      {"entry number", std::to_string(e.number)},
      {"description", e.description},
      {"source", e.source},
      {"target", e.target},
      {"callback library", e.callback.empty() ? "(none)" : e.callback},
      {"options", optionNames(e.attributes) + " (" + word + ")"},
      {"signature", e.requireSignature ? "required" : "not required"},
      {"signed name", e.signedName.empty() ? "(any)" : e.signedName},
      {"signatures", std::to_string(e.signaturesRequired) + " needed, by distinct trusted keys"},
      {"freshness", e.freshnessHours == 0 ? "(no timestamp needed)" : std::to_string(e.freshnessHours) + " hours"},
      {"last update", e.timeText},
      {"held", e.held ? "yes: update --all and the timer leave it alone" : "no"},
      {"dropped files", e.removeDropped ? "removed" : "kept"},
  };
  // Keeps a line for package files in the output even when there are none; otherwise they are
  // numbered from 1 in stored order.
  if (e.packageFiles.empty()) fields.push_back({"package files", "(none)"});
  for (std::size_t i = 0; i < e.packageFiles.size(); ++i)
    fields.push_back({"package file " + std::to_string(i + 1), e.packageFiles[i]});
  tool.print(renderFields(fields));
}

void createCommand(Tool& tool, const EntryValues& v) {
  // Tested before the guard and before the entry exists, so a list of 100 files is refused with
  // nothing to undo.
  if (v.packages.size() > 99) tool.failWith("create: at most 99 package files fit", kExitMisuse);
  // Declared before the handle because locals are destroyed in reverse order: the handle goes
  // first, and the guard is given up last.
  EntryWriteGuard guard;
  guardEntryWrites(tool, &guard);
  EntryHandle handle;
  if (uint32_t code = ksnUP_CreateUpdateEntry(v.description.c_str(), v.source.c_str(),
                                              v.target.c_str(), handle.out()))
    tool.fail("create", code);
  uint32_t number = 0;
  // From here on the entry exists, so failures are no longer reported on the spot. They are
  // gathered in code, each later step is skipped once it is set, and the block below the package
  // loop handles them in one place.
  uint32_t code = ksnUP_GetEntryNumber(handle.get(), &number);
  if (code == UPRC_OK && v.callbackOption->count() > 0)
    code = ksnUP_SetCallbackDLL(handle.get(), v.callback.c_str());
  // The on/off options are applied to a file-driven word unless --attributes replaces it. With no
  // attribute option given, nothing is written and the entry keeps the attributes
  // ksnUP_CreateUpdateEntry gave it.
  if (code == UPRC_OK && v.anyAttribute())
    code = ksnUP_SetEntryAttributes(handle.get(), v.attributeWord(UPATTR_FILE_DRIVEN));
  // The condition asks whether the option was given, not whether it is on; "off" is written as 0.
  if (code == UPRC_OK && v.signatureRequired())
    code = ksnUP_SetRequireSignature(handle.get(), *v.signatureRequired() ? 1 : 0);
  if (code == UPRC_OK && v.droppedRemoved())
    code = ksnUP_SetRemoveDropped(handle.get(), *v.droppedRemoved() ? 1 : 0);
  if (code == UPRC_OK) code = writeSignaturePolicy(handle.get(), v);
  // Files are added one by one in command-line order, and the loop ends at the first one refused.
  for (std::size_t i = 0; code == UPRC_OK && i < v.packages.size(); ++i)
    code = ksnUP_AddPackageFile(handle.get(), v.packages[i].c_str());
  if (code != UPRC_OK) {
    // A half-made entry would surprise: take it out again.
    if (ksnUP_DeleteEntry(handle.get()) == UPRC_OK) handle.forget();
    tool.fail("create", code);
  }
  // Reached only when the whole entry is written, so a printed number stands for a complete entry.
  if (tool.json)
    tool.printJson(Json{{"number", number}});
  else
    tool.print(std::to_string(number) + "\n");
}

void setCommand(Tool& tool, uint32_t number, const EntryValues& v) {
  const bool anyText = v.descriptionOption->count() + v.sourceOption->count() +
                           v.targetOption->count() + v.callbackOption->count() > 0;
  // Comes before the guard, so a call without changes ends as misuse without waiting on or
  // disturbing an update run.
  if (!anyText && !v.anyAttribute() && !v.signatureRequired() && !v.droppedRemoved() && !v.anySignaturePolicy())
    tool.failWith("set: nothing to change (see ksnup set --help)", kExitMisuse);
  EntryWriteGuard guard;
  guardEntryWrites(tool, &guard);
  EntryHandle handle = openEntryOrFail(tool, number);
  const std::string subject = "entry " + std::to_string(number);
  uint32_t current = 0;
  // The stored word is needed as the base for the on/off options, so that bits not named on the
  // command line survive. It is read before the first write, so a failure to read it stops the
  // command while the entry is still untouched.
  if (v.anyAttribute())
    if (uint32_t code = ksnUP_GetEntryAttributes(handle.get(), &current)) tool.fail(subject, code);
  // value refers to the strings inside v and is not a copy; the table lives only within this call,
  // during which v stays valid.
  struct TextChange {
    CLI::Option* option;
    uint32_t (*set)(uint32_t, const char*);
    const std::string& value;
  };
  const TextChange changes[] = {{v.descriptionOption, ksnUP_SetDescription, v.description},
                                {v.sourceOption, ksnUP_SetSourcePath, v.source},
                                {v.targetOption, ksnUP_SetTargetPath, v.target},
                                {v.callbackOption, ksnUP_SetCallbackDLL, v.callback}};
  for (const TextChange& c : changes)
    if (c.option->count() > 0)
      if (uint32_t code = c.set(handle.get(), c.value.c_str())) tool.fail(subject, code);
  if (v.anyAttribute())
    if (uint32_t code = ksnUP_SetEntryAttributes(handle.get(), v.attributeWord(current)))
      tool.fail(subject, code);
  if (v.signatureRequired())
    if (uint32_t code = ksnUP_SetRequireSignature(handle.get(), *v.signatureRequired() ? 1 : 0))
      tool.fail(subject, code);
  if (v.droppedRemoved())
    if (uint32_t code = ksnUP_SetRemoveDropped(handle.get(), *v.droppedRemoved() ? 1 : 0))
      tool.fail(subject, code);
  if (uint32_t code = writeSignaturePolicy(handle.get(), v)) tool.fail(subject, code);
}

// The order matters: take the guard, refuse if a journal is waiting, read the identity and target,
// delete the entry, and only then remove its records. If the deletion fails, the records are still
// there for the entry that remains.
void deleteCommand(Tool& tool, uint32_t number) {
  EntryWriteGuard guard;
  guardEntryWrites(tool, &guard);
  const std::string subject = "entry " + std::to_string(number);
  // The journal belongs to this entry: the next run finishes it against the
  // entry's target and records. Looked at under the guard, so no run can
  // write one meanwhile.
  if (hasUnfinishedJournal(number))
    tool.failWith(subject + ": an unfinished update of this entry waits to be finished by the "
                  "next `ksnup update`; nothing was changed");
  EntryHandle handle = openEntryOrFail(tool, number);
  // Whose records the updates kept: read before the deletion clears them.
  std::string identity, target;
  {
    // The inner block closes the read transaction before ksnUP_DeleteEntry is called, so the
    // deletion does not run inside it. identity and target are declared outside because they are
    // needed after the entry is gone.
    PiUpKeyword keyword(0);
    StoreTransaction read(StoreTransaction::kRead);
    identity = update::entryIdentityText(keyword.readIdentity(static_cast<int32_t>(number)));
    target = keyword.readTarget(static_cast<int32_t>(number)).text;
    read.commit();
  }
  if (uint32_t code = ksnUP_DeleteEntry(handle.get())) tool.fail(subject, code);
  // The entry no longer exists, so the handle must not be used or released as if it did.
  handle.forget();
  // Nothing is unfinished (looked at above, under the guard), so the backup
  // of the last update and the records serve no one any more.
  std::vector<std::string> removed;
  // Works from the saved identity and target, as the store can no longer supply them for this
  // number.
  if (ksnfs::Status gone = update::removeEntryRecords(static_cast<int32_t>(number), identity, target, &removed);
      !gone) {
    // The deletion is not undone at this point, so the message says that the entry is gone and
    // that just the cleanup failed.
    tool.failWith(subject + ": the entry was deleted, but " + gone.failure().message());
  }
}

// hold N / unhold N: a held entry is left alone by update --all and the
// timer, and refused by update N unless forced, until it is released.
void holdCommand(Tool& tool, uint32_t number, bool hold) {
  // Changing the held mark is a write to the entry like any other, so it too waits for or is
  // refused by the guard; a run in progress does not see the mark change.
  EntryWriteGuard guard;
  guardEntryWrites(tool, &guard);
  EntryHandle handle = openEntryOrFail(tool, number);
  if (uint32_t code = ksnUP_SetHeld(handle.get(), hold ? 1 : 0)) tool.fail("entry " + std::to_string(number), code);
}

// The positional entry number of a command; parsed after CLI11's check.
CLI::Option* addNumber(CLI::App* command, std::string* text) {
  // CLI11 stores the argument through `text`, which must outlive the parsing. The check refuses a
  // bad number there, so the command's callback is not reached with one.
  return command->add_option("N", *text, "the entry number (1 to 99)")->required()->type_name("")->check(entryNumberCheck());
}

// The result of the parse is not looked at, because entryNumberCheck has already accepted the
// text. Call this only on text from an option made by addNumber; number starts as 0, which is
// outside the valid 1 to 99.
uint32_t numberOf(const std::string& text) {
  uint32_t number = 0;
  parseEntryNumber(text, &number);
  return number;
}

}  // namespace

// Only registers the commands; their code runs later, from the callbacks, when CLI11 has parsed
// the line. The option values are held by shared pointers that the callbacks copy, which keeps
// them alive after this function returns. tool is captured by reference, so it must outlive app.
void addEntryCommands(CLI::App& app, Tool& tool) {
  CLI::App* list = app.add_subcommand("list", "list the entries in use, by entry number");
  list->callback([&tool] { listCommand(tool); });

  auto showNumber = std::make_shared<std::string>();
  CLI::App* show = app.add_subcommand("show", "show every property of entry N");
  addNumber(show, showNumber.get());
  // numberOf is called inside the callback because the string is still empty at registration.
  show->callback([&tool, showNumber] { showCommand(tool, numberOf(*showNumber)); });

  // create and set each get their own EntryValues, since the option pointers in one object can
  // belong to only one command.
  auto created = std::make_shared<EntryValues>();
  CLI::App* create = app.add_subcommand("create", "create an entry and print its number");
  addValueOptions(create, created.get(), true);
  // Offered by create alone, so it is added here and not in addValueOptions. Its count is limited
  // in createCommand, not by the parser.
  create->add_option("--package", created->packages, "a package file (repeat for more, in order)")
      ->check(textLengthCheck());
  create->callback([&tool, created] { createCommand(tool, *created); });

  auto setNumber = std::make_shared<std::string>();
  auto changed = std::make_shared<EntryValues>();
  CLI::App* set = app.add_subcommand("set", "change properties of entry N in one call");
  addNumber(set, setNumber.get());
  addValueOptions(set, changed.get(), false);
  set->callback([&tool, setNumber, changed] { setCommand(tool, numberOf(*setNumber), *changed); });

  auto deleteNumber = std::make_shared<std::string>();
  CLI::App* erase = app.add_subcommand("delete", "delete entry N");
  addNumber(erase, deleteNumber.get());
  erase->callback([&tool, deleteNumber] { deleteCommand(tool, numberOf(*deleteNumber)); });

  // hold and unhold bind the same string, and the bool passed by each callback is what tells them
  // apart.
  auto holdNumber = std::make_shared<std::string>();
  CLI::App* hold = app.add_subcommand("hold", "hold entry N: update --all and the timer leave it alone");
  addNumber(hold, holdNumber.get());
  hold->callback([&tool, holdNumber] { holdCommand(tool, numberOf(*holdNumber), true); });
  CLI::App* unhold = app.add_subcommand("unhold", "release entry N, so that updates run it again");
  addNumber(unhold, holdNumber.get());
  unhold->callback([&tool, holdNumber] { holdCommand(tool, numberOf(*holdNumber), false); });
}

}  // namespace ksnuptool
