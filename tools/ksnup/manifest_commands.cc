// The signing commands of the ksnup tool: `keygen NAME` makes a key pair,
// `sign --key NAME.key FOLDER` writes a source folder's signed manifest (or,
// with --add-signature, adds a second signer's signature to it),
// `timestamp --key NAME.key FOLDER` vouches that the manifest is still
// current, and `trust add|list|remove` keeps the user's trusted keys. The work is done by
// the manifest library (tools/ksnup/manifest); the formats are in
// ksnup-manifest(5). Folders and key files here are paths of this machine.
#include <charconv>
#include <ctime>
#include <filesystem>

#include "ksnup/locations.h"
#include "commands.h"
#include "manifest/key_files.h"
#include "manifest/manifest_document.h"
#include "manifest/manifest_signing.h"
#include "manifest/timestamp_document.h"
#include "manifest/trust_store.h"
#include "text_table.h"

namespace ksnuptool {
namespace {

using ksnmanifest::Failure;
using ksnmanifest::utcText;

// The kestrin configuration folder: where the store lives.
std::string configFolder() {
  // The configuration folder is taken as the parent of the store path in the current locations.
  // TrustStore appends "/trusted-keys" to it, so the trust commands all work on the same folder.
  return std::filesystem::path(ksnup::currentLocations().store.path).parent_path().string();
}

// Being noreturn, this lets callers use the result right after `if (!result) failWith(...)`
// without an else. The message reads as the command, the failure's text and, in parentheses, the
// problem's name.
[[noreturn]] void failWith(const Tool& tool, const std::string& command, const Failure& failure) {
  tool.failWith(command + ": " + displayText(failure.message()) + " (" +
                ksnmanifest::problemName(failure.problem) + ")");
}

// Digits only: no sign, blank or trailing text, and within range.
template <class Number>
bool parseWhole(const std::string& text, Number lowest, Number highest, Number* value) {
  // The empty test must come first, because front() of an empty string is undefined.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  // from_chars stops at the first character that is not a digit, so "30d" yields 30 but leaves
  // `end` before the end of the text and is refused. A number too large for the type sets `error`.
  // A number outside the limits has already been written to *value when false is returned, so
  // callers must not rely on it then.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size() && *value >= lowest && *value <= highest;
}

// An empty string tells CLI11 that the text is accepted; any other string is the error shown. The
// limits are captured by copy because the validator runs later, while the command line is parsed.
CLI::Validator wholeNumberCheck(std::uint64_t lowest, std::uint64_t highest) {
  return CLI::Validator(
      [lowest, highest](std::string& text) -> std::string {
        // The number is thrown away: the option keeps its text, and the command parses it again
        // into the type it needs.
        std::uint64_t value = 0;
        if (parseWhole(text, lowest, highest, &value)) return {};
        return "'" + text + "' is not a whole number from " + std::to_string(lowest) + " to " +
               std::to_string(highest);
      },
      "");
}

void keygenCommand(Tool& tool, const std::string& name) {
  auto files = ksnmanifest::writeKeyPair(name);
  if (!files) failWith(tool, "keygen", files.failure());
  // With JSON output the paths stand alone; the advice on what to do with each file appears only
  // in the text form.
  if (tool.json) {
    tool.printJson(Json{{"keyId", files->keyId},
                        {"secretKey", textToJson(files->secretPath)},
                        {"publicKey", textToJson(files->publicPath)}});
    return;
  }
  tool.print(renderFields({{"key id", files->keyId},
                           {"secret key", files->secretPath + " (keep it private, off the sources)"},
                           {"public key", files->publicPath + " (for `ksnup trust add` on the workstations)"}}));
}

// Numbers are held as text so that a default and a value from the command line go through the same
// parse. An empty sequence or name means that the option was not given.
struct SignArguments {
  std::string key;
  std::string expires = std::to_string(ksnmanifest::kDefaultExpiryDays);
  std::string sequence;
  std::string name;
  bool addSignature = false;
  std::string folder;
};

// The caller has already read the key. Signing again with a key whose signature is there is a
// success, not an error: `added` is then false and the text label becomes "signed already".
void addSignatureCommand(Tool& tool, const SignArguments& args, const ksnmanifest::SecretKey& key) {
  auto report = ksnmanifest::addSignature(args.folder, key);
  if (!report) failWith(tool, "sign", report.failure());
  if (tool.json) {
    tool.printJson(Json{{"signature", textToJson(report->signaturePath)},
                        {"keyId", report->keyId},
                        {"added", report->added},
                        {"signatures", report->signatures}});
    return;
  }
  tool.print(renderFields({{report->added ? "signature added" : "signed already", report->keyId},
                           {"signature", report->signaturePath},
                           {"signatures", std::to_string(report->signatures)}}));
}

// The key is read before the two modes part, so a bad key file ends either of them before the
// folder is touched. A plain run writes a manifest from the options; --add-signature leaves here
// early and uses only the folder and the key.
void signCommand(Tool& tool, const SignArguments& args) {
  auto key = ksnmanifest::readSecretKeyFile(args.key);
  if (!key) failWith(tool, "sign", key.failure());
  if (args.addSignature) {
    // Both fields start empty, so one that is filled must have come from the command line. They
    // are refused rather than ignored because they would change the manifest, and with it the
    // bytes that the other signatures cover.
    if (!args.sequence.empty() || !args.name.empty())
      tool.failWith("sign: --add-signature signs the manifest as it is; it takes no --sequence or --name");
    addSignatureCommand(tool, args, key.value());
    return;
  }
  ksnmanifest::SigningOptions options;
  if (!args.name.empty()) options.name = args.name;
  // The clock is read once here and handed over in the options.
  options.now = static_cast<std::int64_t>(std::time(nullptr));
  // The result can be ignored because the option's check has already applied the same limits. The
  // type is spelled out because the literal 1 would otherwise be deduced as int and clash with the
  // unsigned target.
  parseWhole<std::uint32_t>(args.expires, 1, ksnmanifest::kLongestExpiryDays, &options.expiresDays);
  // Without --sequence the option keeps its default, and signFolder picks the number: one more
  // than that of the manifest it replaces.
  if (!args.sequence.empty()) {
    std::uint64_t sequence = 0;
    parseWhole<std::uint64_t>(args.sequence, 1, UINT64_MAX, &sequence);
    options.sequence = sequence;
  }
  options.secretKeyFile = args.key;
  auto report = ksnmanifest::signFolder(args.folder, key.value(), options);
  if (!report) failWith(tool, "sign", report.failure());
  if (tool.json) {
    // Absent values differ by form: a missing name or level is null in JSON, but "(none)" or "(no
    // level file)" in the text. The expiry likewise stays as reported here, while the text form
    // passes it through utcText.
    tool.printJson(Json{{"manifest", textToJson(report->manifestPath)},
                        {"signature", textToJson(report->signaturePath)},
                        {"keyId", report->keyId},
                        {"name", report->name ? Json(*report->name) : Json(nullptr)},
                        {"sequence", report->sequence},
                        {"expires", report->expires},
                        {"level", report->level ? Json(*report->level) : Json(nullptr)},
                        {"files", report->files},
                        {"bytes", report->bytes}});
    return;
  }
  tool.print(renderFields({{"manifest", report->manifestPath},
                           {"signature", report->signaturePath},
                           {"key id", report->keyId},
                           {"name", report->name.value_or("(none)")},
                           {"sequence", std::to_string(report->sequence)},
                           {"expires", utcText(report->expires)},
                           {"level", report->level.value_or("(no level file)")},
                           {"files", std::to_string(report->files)},
                           {"bytes", std::to_string(report->bytes)}}));
}

struct TimestampArguments {
  std::string key;
  // Held as text for the same reason as in SignArguments; the default comes to "24".
  std::string hours = std::to_string(ksnmanifest::kDefaultTimestampHours);
  std::string folder;
};

// Runs in the same order as signing: read the key, fill the options, call the library, then print.
// A key that cannot be read ends the command before the folder is looked at.
void timestampCommand(Tool& tool, const TimestampArguments& args) {
  auto key = ksnmanifest::readSecretKeyFile(args.key);
  if (!key) failWith(tool, "timestamp", key.failure());
  ksnmanifest::TimestampOptions options;
  options.now = static_cast<std::int64_t>(std::time(nullptr));
  // The option's check has already held the text to 1 to 720 hours, so the result needs no test
  // here.
  parseWhole<std::uint32_t>(args.hours, 1, ksnmanifest::kLongestTimestampHours, &options.expiresHours);
  auto report = ksnmanifest::timestampFolder(args.folder, key.value(), options);
  if (!report) failWith(tool, "timestamp", report.failure());
  if (tool.json) {
    tool.printJson(Json{{"timestamp", textToJson(report->timestampPath)},
                        {"keyId", report->keyId},
                        {"manifest", report->manifestHash},
                        {"sequence", report->sequence},
                        {"made", report->made},
                        {"expires", report->expires}});
    return;
  }
  tool.print(renderFields({{"timestamp", report->timestampPath},
                           {"key id", report->keyId},
                           {"manifest", report->manifestHash},
                           {"sequence", std::to_string(report->sequence)},
                           {"made", utcText(report->made)},
                           {"expires", utcText(report->expires)}}));
}

void trustAddCommand(Tool& tool, const std::string& file) {
  ksnmanifest::TrustStore store(configFolder());
  auto added = store.add(file);
  if (!added) failWith(tool, "trust add", added.failure());
  if (tool.json) {
    // "added" is the reverse of wasTrusted: adding a known key succeeds and reports false, which
    // lets a script repeat the command without harm.
    tool.printJson(Json{{"id", added->key.id},
                        {"file", textToJson(added->key.file)},
                        {"added", !added->wasTrusted}});
    return;
  }
  tool.print(renderFields({{added->wasTrusted ? "trusted already" : "trusted", added->key.id},
                           {"file", added->key.file}}));
}

// Unusable key files are reported on stderr in both output forms, so stdout carries nothing but
// the JSON or the tables. Ignored files go to stdout, as a part of the listing itself. Neither
// makes the command fail; only a folder that cannot be listed does.
void trustListCommand(Tool& tool) {
  ksnmanifest::TrustStore store(configFolder());
  auto listing = store.list();
  if (!listing) failWith(tool, "trust list", listing.failure());
  // A broken key file trusts nothing; say so, and list the others.
  for (const Failure& unusable : listing->unusable)
    std::fprintf(stderr, "ksnup: trust list: %s (not used)\n", displayText(unusable.message()).c_str());
  // A key file that someone else could have written is part of the answer:
  // the user may believe it trusted.
  if (tool.json) {
    // Starting from an explicit array makes an empty store print as [] where a default Json would
    // print null.
    Json keys = Json::array();
    for (const auto& key : listing->keys) keys.push_back({{"id", key.id}, {"file", textToJson(key.file)}});
    // File and reason are kept in separate fields here, whereas the stderr line joins them through
    // message().
    auto files = [](const std::vector<Failure>& failures) {
      Json out = Json::array();
      for (const Failure& f : failures)
        out.push_back({{"file", textToJson(f.file)}, {"reason", textToJson(f.detail)}});
      return out;
    };
    tool.printJson(Json{{"keys", keys},
                        {"ignored", files(listing->ignored)},
                        {"unusable", files(listing->unusable)}});
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& key : listing->keys) rows.push_back({key.id, key.file});
  std::string text = renderTable({"ID", "FILE"}, rows);
  // The second table appears only when there is something in it. Unusable files are left out
  // because stderr has already named them.
  if (!listing->ignored.empty()) {
    std::vector<std::vector<std::string>> ignored;
    for (const Failure& f : listing->ignored) ignored.push_back({f.file, f.detail});
    text += "\n" + renderTable({"IGNORED", "WHY"}, ignored);
  }
  tool.print(text);
}

// Success means that at least one file was removed; an id that matches no key comes back as a
// failure, so a mistyped one is not reported as removed.
void trustRemoveCommand(Tool& tool, const std::string& id) {
  ksnmanifest::TrustStore store(configFolder());
  auto removed = store.remove(id);
  if (!removed) failWith(tool, "trust remove", removed.failure());
  if (tool.json)
    tool.printJson(Json{{"id", id}, {"removed", true}});
  else
    tool.print(renderFields({{"removed", id}}));
}

}  // namespace

// CLI11 writes option values and runs the callbacks during parsing, after this function has
// returned. Each command's arguments therefore live in a shared_ptr that its callback copies,
// which keeps the bound variables alive. `tool` is captured by reference and must outlive the
// parsing of `app`.
void addManifestCommands(CLI::App& app, Tool& tool) {
  auto name = std::make_shared<std::string>();
  CLI::App* keygen = app.add_subcommand("keygen", "make a signing key pair NAME.key and NAME.pub");
  keygen->add_option("NAME", *name, "the key files' name, with a folder if wanted")->required();
  keygen->callback([&tool, name] { keygenCommand(tool, *name); });

  auto sign = std::make_shared<SignArguments>();
  CLI::App* signing = app.add_subcommand("sign", "write the signed manifest of a source folder");
  signing->add_option("--key", sign->key, "the secret key file (NAME.key)")->required()->type_name("FILE");
  // The check runs during parsing, so "0" or "7x" is refused before signCommand starts. Its limits
  // must stay the same as those signCommand passes to parseWhole, which ignores the outcome.
  signing->add_option("--expires", sign->expires, "days until workstations refuse the manifest (default 30)")
      ->check(wholeNumberCheck(1, ksnmanifest::kLongestExpiryDays))
      ->type_name("DAYS");
  // There is no default text: the field stays empty unless the option is given, and signCommand
  // takes that as the wish for an automatic number. Zero is refused, as it is when a timestamp is
  // read.
  signing->add_option("--sequence", sign->sequence,
                      "the manifest's sequence (default: one more than the manifest it replaces)")
      ->check(wholeNumberCheck(1, UINT64_MAX))
      ->type_name("N");
  signing->add_option("--name", sign->name, "the part of the suite the manifest is for")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // The rule itself lies in isPartName; the message only restates it, so the two have to
            // be changed together.
            return ksnmanifest::isPartName(text) ? std::string()
                                                 : "a name is 1 to 64 letters, digits, '.', '-' and '_'";
          },
          ""))
      ->type_name("NAME");
  signing->add_flag("--add-signature", sign->addSignature,
                    "add this key's signature to the manifest as it is, beside the others");
  signing->add_option("FOLDER", sign->folder, "the source folder")->required();
  signing->callback([&tool, sign] { signCommand(tool, *sign); });

  auto stamp = std::make_shared<TimestampArguments>();
  CLI::App* timestamp =
      app.add_subcommand("timestamp", "vouch that a source folder's manifest is current, without re-signing it");
  timestamp->add_option("--key", stamp->key, "the secret key file (NAME.key)")->required()->type_name("FILE");
  // The upper limit is 720 hours, so "720" passes and "721" is refused while the command line is
  // parsed.
  timestamp->add_option("--expires-hours", stamp->hours, "hours until the timestamp expires (default 24)")
      ->check(wholeNumberCheck(1, ksnmanifest::kLongestTimestampHours))
      ->type_name("H");
  timestamp->add_option("FOLDER", stamp->folder, "the source folder")->required();
  timestamp->callback([&tool, stamp] { timestampCommand(tool, *stamp); });

  CLI::App* trust = app.add_subcommand("trust", "add, list or remove the keys trusted to sign sources");
  // Exactly one of add, list and remove must follow; `trust` alone is an error and not a silent
  // success.
  trust->require_subcommand(1);
  auto file = std::make_shared<std::string>();
  CLI::App* add = trust->add_subcommand("add", "trust the key of a public key file");
  add->add_option("FILE", *file, "the public key file (NAME.pub)")->required();
  add->callback([&tool, file] { trustAddCommand(tool, *file); });
  // This command takes no arguments of its own, so its callback captures only `tool`.
  trust->add_subcommand("list", "show the trusted keys and the key files ignored")
      ->callback([&tool] { trustListCommand(tool); });
  auto id = std::make_shared<std::string>();
  CLI::App* remove = trust->add_subcommand("remove", "stop trusting a key");
  remove->add_option("ID", *id, "the key id, as `trust list` shows it")->required();
  remove->callback([&tool, id] { trustRemoveCommand(tool, *id); });
  // The empty filter asks for every registered subcommand; without an argument, get_subcommands
  // returns only those already parsed, which is none at this point. The loop must come after the
  // three are added. Falling through lets an option that the subcommand does not know be handled
  // by its parent, so it may also stand after `trust list`.
  for (CLI::App* command : trust->get_subcommands({})) command->fallthrough();
}

}  // namespace ksnuptool
