// The ksnup tool end to end: the binary run as a person would, in fresh XDG
// folders, checking what it prints, its exit status and what it leaves in
// the store. KSNUP_TOOL_UNDER_TEST names another binary to test (the
// installed one); otherwise the build's own is used.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

using ksntest::ToolRun;
using ksntest::toolPath;

using Json = nlohmann::ordered_json;

// The tool runs as a child process and inherits the environment that env_ has set up, so all runs
// of one test share one store. The helpers build on each other: run() gives the raw result, ok()
// also expects status 0, and json() adds --json and parses. A failed expectation in a helper is
// recorded without stopping the test.
class Tool : public ::testing::Test {
 protected:
  // Runs ksnup with `args` and `input` on standard input; standard error goes
  // through a file of the test's own folder.
  ToolRun run(const std::vector<std::string>& args, const std::string& input = "") {
    return ksntest::runTool(env_.root(), args, input);
  }
  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args, const std::string& input = "") {
    ToolRun r = run(args, input);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r.out;
  }
  Json json(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> withJson = args;
    // The flag goes last, after the command's own words; the tool also takes it before the
    // command. Parsing here throws on output that is not JSON, which ends the test at that point.
    withJson.push_back("--json");
    return Json::parse(ok(withJson, input));
  }
  // Creates an entry and returns its number.
  int create(const std::string& description, const std::string& source, const std::string& target,
             std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"create", "--description", description, "--source", source,
                                     "--target", target};
    args.insert(args.end(), more.begin(), more.end());
    // The tool prints the number and a newline, and stoi stops at the newline. Empty output makes
    // stoi throw, so a failed creation does not pass for an entry.
    return std::stoi(ok(args));
  }
  std::vector<int> numbers() {
    std::vector<int> out;
    // Numbers come in the order `list` prints them, so comparing with a vector checks the order as
    // well as the set.
    for (const Json& e : json({"list"})) out.push_back(e["number"].get<int>());
    return out;
  }

  // Entries 1 to `count` with long descriptions, so the store has many pages;
  // written in one run, whose end leaves the store a single file.
  void fillStore(int count) {
    // Entry i has the source s followed by i, and a comma goes before each entry but the first. A
    // description of 200 bytes stays below the 257 the tool refuses, and 40 such entries need 8000
    // bytes for descriptions alone, more than one 4096-byte page.
    std::string document = R"({"format": "ksnup-entries", "version": 1, "entries": [)";
    for (int i = 1; i <= count; ++i)
      document += std::string(i > 1 ? "," : "") + R"({"source": "s)" + std::to_string(i) +
                  R"(", "target": "t", "description": ")" + std::string(200, 'd') + R"("})";
    ok({"import", "-"}, document + "]}");
  }

  ksntest::TestEnvironment env_;
};

TEST_F(Tool, CreateShowsTheNumberAndListAndShowGiveOneEntryShape) {
  // The packages are given as b before a, so the later checks can tell the order given from a
  // sorted one.
  EXPECT_EQ(ok({"create", "--description", "Help files", "--source", "\\\\srv\\share\\help",
                "--target", "C:\\Kestrin\\help", "--one-pass", "on", "--callback", "cb.dll",
                "--package", "b.pkg", "--package", "a.pkg"}),
            "1\n");
  EXPECT_EQ(json({"create", "--description", "", "--source", "s", "--target", "t"}),
            Json::parse(R"({"number": 2})"));

  // One expected object serves show, the first element of list, and show with --json in front, so
  // the three cannot drift apart. fileDriven is true although the command did not name it: it is
  // on by default. An ordered_json object compares its members in order, so the order of the
  // fields is checked too.
  const Json expected = Json::parse(R"({
    "number": 1, "description": "Help files", "source": "\\\\srv\\share\\help",
    "target": "C:\\Kestrin\\help", "callback": "cb.dll",
    "options": {"fileDriven": true, "pkgDriven": false, "subdirectory": false,
                "onePass": true, "backlevel": false},
    "requireSignature": false, "signedName": null, "signaturesRequired": 1, "freshnessHours": 0, "held": false, "removeDropped": false,
    "packageFiles": ["b.pkg", "a.pkg"], "lastUpdate": null})");
  EXPECT_EQ(json({"show", "1"}), expected);
  const Json list = json({"list"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], expected);
  EXPECT_EQ(list[1]["number"], 2);
  EXPECT_EQ(list[1]["packageFiles"], Json::array());
  // --json may also come before the command.
  EXPECT_EQ(Json::parse(ok({"--json", "show", "1"})), expected);

  const std::string table = ok({"list"});
  // Column widths follow the longest cell plus two spaces. The options cell file-driven,one-pass
  // has 20 characters, so OPTIONS is padded to 22. A change to the entry above therefore moves
  // this header.
  EXPECT_EQ(table.substr(0, table.find('\n')),
            "NUM  DESCRIPTION  SOURCE            TARGET           LAST UPDATE    HELD  OPTIONS"
            "               CALLBACK  PACKAGES");
  EXPECT_NE(table.find("\n1    Help files   \\\\srv\\share\\help  C:\\Kestrin\\help  "),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("file-driven,one-pass  cb.dll    b.pkg, a.pkg\n"), std::string::npos) << table;

  const std::string shown = ok({"show", "1"});
  EXPECT_NE(shown.find("entry number:      1\n"), std::string::npos) << shown;
  // The number in brackets combines the bits of the two options that are on: 0x001 and 0x010 give
  // 0x011.
  EXPECT_NE(shown.find("options:           file-driven,one-pass (0x011)\n"), std::string::npos);
  EXPECT_NE(shown.find("package file 1:    b.pkg\npackage file 2:    a.pkg\n"), std::string::npos);
}

TEST_F(Tool, EntryNumbersStayWhileOthersAreDeleted) {
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(create("e" + std::to_string(i), "s" + std::to_string(i), "t"), i);
  ok({"delete", "2"});
  // Entries 3 and 4 do not move down into the gap. A number is a name that users keep, not a
  // position in the list.
  EXPECT_EQ(numbers(), (std::vector<int>{1, 3, 4}));
  // Deleting the same number twice: the second time it names nothing.
  ToolRun again = run({"delete", "2"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "ksnup: entry 2: no such entry (UPRC_ENTRY_NOT_FOUND, 6000)\n");
  EXPECT_EQ(json({"show", "3"})["description"], "e3");
  // Entry 4 is changed while number 2 is free. If numbers were taken as positions, the change
  // would land on another entry, so entry 3 is read again below to show that it kept its
  // description.
  ok({"set", "4", "--description", "four", "--backlevel", "on", "--file-driven", "off"});
  EXPECT_EQ(json({"show", "4"})["description"], "four");
  EXPECT_EQ(json({"show", "4"})["options"]["backlevel"], true);
  EXPECT_EQ(json({"show", "4"})["options"]["fileDriven"], false);
  EXPECT_EQ(json({"show", "3"})["description"], "e3");
  // The freed number is taken by the next new entry; the others keep theirs.
  EXPECT_EQ(create("new", "s", "t"), 2);
  ok({"delete", "1"});
  EXPECT_EQ(numbers(), (std::vector<int>{2, 3, 4}));
}

TEST_F(Tool, PackageCommandsKeepTheOrder) {
  create("d", "s", "t");
  // The same name is added twice on purpose. The list is one, two, one; removing one.pkg takes the
  // first match and leaves two, one, so neither both copies nor the last one went.
  for (const char* name : {"one.pkg", "two.pkg", "one.pkg"}) ok({"package", "add", "1", name});
  ok({"package", "remove", "1", "one.pkg"});
  EXPECT_EQ(ok({"package", "list", "1"}), "two.pkg\none.pkg\n");
  EXPECT_EQ(json({"package", "list", "1"}), Json::parse(R"(["two.pkg", "one.pkg"])"));
  // A name that starts with a dash, after --.
  ok({"package", "add", "1", "--", "-odd.pkg"});
  EXPECT_EQ(json({"show", "1"})["packageFiles"].back(), "-odd.pkg");
  ToolRun missing = run({"package", "remove", "1", "none.pkg"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "ksnup: entry 1: package file 'none.pkg': no such package file "
            "(UPRC_PACKAGE_NOT_FOUND, 6002)\n");
}

TEST_F(Tool, AttributesAndOptionsAreSetExactly) {
  // 0x11D is the sum of five option bits, 0x100, 0x010, 0x008, 0x004 and 0x001, so all five
  // options come out true.
  create("d", "s", "t", {"--attributes", "0x11D"});
  EXPECT_EQ(json({"show", "1"})["options"],
            Json::parse(R"({"fileDriven": true, "pkgDriven": true, "subdirectory": true,
                            "onePass": true, "backlevel": true})"));
  // Both flags act in one command: the number 0 clears the whole set, then the named option is
  // laid over it, so pkgDriven alone is left on.
  ok({"set", "1", "--attributes", "0", "--pkg-driven", "on"});
  EXPECT_EQ(json({"show", "1"})["options"],
            Json::parse(R"({"fileDriven": false, "pkgDriven": true, "subdirectory": false,
                            "onePass": false, "backlevel": false})"));
}

TEST_F(Tool, BadInputIsMisuseAndChangesNothing) {
  create("d", "s", "t", {"--package", "p.pkg"});
  const std::string before = ok({"list", "--json"});
  const std::string tooLong(257, 'x');
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 is for a command line that is wrong in itself, status 1 for a proper one that the
  // store or the lock turns down. Two numbers are picked to catch a cut to 32 bits: 4294967297 is
  // 2^32 + 1 and 0x100000001 is the same value, so both would shrink to 1, a real entry number and
  // a valid option bit. 0x2 belongs to none of the five options.
  const Case cases[] = {
      {{"frobnicate"}, 2},
      {{"list", "extra"}, 2},
      {{"show"}, 2},
      {{"show", "1", "2"}, 2},
      {{"show", "0"}, 2},
      {{"show", "100"}, 2},
      {{"show", "-1"}, 2},
      {{"show", "1x"}, 2},
      {{"show", "4294967297"}, 2},
      {{"delete", "abc"}, 2},
      {{"set", "1"}, 2},  // nothing to change
      {{"set", "1", "--colour", "red"}, 2},
      {{"set", "1", "--attributes", "-1"}, 2},
      {{"set", "1", "--attributes", "0x100000001"}, 2},
      {{"set", "1", "--attributes", "0x2"}, 2},
      {{"set", "1", "--one-pass", "yes"}, 2},
      // The first value is fine, the second not: neither is written.
      {{"set", "1", "--description", "changed", "--target", tooLong}, 2},
      {{"set", "1", "--description", "changed", "--backlevel", "maybe"}, 2},
      {{"create", "--description", "d", "--source", "s"}, 2},
      {{"create", "--description", tooLong, "--source", "s", "--target", "t"}, 2},
      {{"package", "add", "1"}, 2},
      {{"package", "add", "1", tooLong}, 2},
      {{"package"}, 2},
      {{"lock", "steal"}, 2},
      {{"lock", "break", "--now"}, 2},
      {{"store"}, 2},
      {{"store", "check", "extra"}, 2},
      {{"store", "backup"}, 2},
      {{"show", "2"}, 1},
      {{"set", "2", "--description", "x"}, 1},
      {{"package", "remove", "1", "other.pkg"}, 1},
      {{"lock", "release"}, 1},  // nobody holds it: UPRC_NOT_LOCK_HOLDER
  };
  for (const Case& c : cases) {
    std::string line;
    // Arguments over 20 characters are shortened, so the 257-byte text does not flood the trace of
    // a failing case.
    for (const std::string& a : c.args) line += (a.size() > 20 ? a.substr(0, 20) + "..." : a) + " ";
    SCOPED_TRACE(line);
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    // One line on standard error that says what went wrong.
    ASSERT_FALSE(r.err.empty());
    // rfind with position 0 looks at the start of the text alone, which makes it a test for a
    // prefix.
    EXPECT_EQ(r.err.rfind("ksnup: ", 0), 0u) << r.err;
    // The first newline is also the last character, so the message is exactly one line and is
    // complete.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // One comparison after the loop covers all the cases, since a change made by one of them would
  // still be in the store.
  EXPECT_EQ(ok({"list", "--json"}), before);
}

TEST_F(Tool, HelpVersionAndTheDefaultCommand) {
  // The first element spells out its type so that the braced list becomes a list of string
  // vectors; the plain braces after it then convert to the same type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"create", "--help"}, {"package", "add", "-h"},
        {"lock", "--help"}}) {
    SCOPED_TRACE(args[0]);
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: ksnup"), std::string::npos) << r.out;
  }
  EXPECT_EQ(ok({"--version"}).rfind("ksnup ", 0), 0u);
  // "help" as a value is a value, not a request for help.
  create("help", "s", "t");
  EXPECT_EQ(json({"show", "1"})["description"], "help");
  // ksnup alone is ksnup status: the lock and where things are.
  const std::string status = ok({});
  // An empty argument list runs the tool with no command word, and its text must equal that of the
  // named command.
  EXPECT_EQ(status, ok({"status"}));
  EXPECT_NE(status.find("the update lock is free"), std::string::npos) << status;
  EXPECT_NE(status.find(env_.storePath()), std::string::npos) << status;
}

TEST_F(Tool, WhereNamesEachPlaceAndWhatChoseIt) {
  // The tool inherits this process's environment, so the variable is set for this one call and
  // removed at once. The later run in this test, and other tests in the same process, do not see
  // it.
  setenv("KSN_TRACE", "1", 1);
  const Json where = json({"where"});
  unsetenv("KSN_TRACE");
  // chosenBy names the environment variable that led to the path, so a user can tell which setting
  // to change.
  EXPECT_EQ(where["store"], Json({{"path", env_.storePath()}, {"chosenBy", "XDG_CONFIG_HOME"}}));
  EXPECT_EQ(where["messageLog"],
            Json({{"path", env_.messageLogPath()}, {"chosenBy", "XDG_STATE_HOME"}}));
  EXPECT_EQ(where["trace"]["path"], env_.stateFolder() + "/trace.log");
  EXPECT_EQ(where["driveMap"]["path"], env_.configFolder() + "/drives");
  // A place with nothing chosen is still listed, with null as its path, so a reader of the JSON
  // can rely on the key being there.
  EXPECT_EQ(where["messageCatalog"]["path"], nullptr);
  EXPECT_TRUE(where["lockSection"]["path"].is_string());
  const std::string table = ok({"where"});
  const std::size_t line = table.find("\nstore            " + env_.storePath() + "  ");
  ASSERT_NE(line, std::string::npos) << table;
  // `line` is the newline before the row, so the row starts at line + 1, and its length is the
  // distance to the next newline less one. Neither newline is part of the result.
  const std::string storeLine = table.substr(line + 1, table.find('\n', line + 1) - line - 1);
  // Two spaces and the 15 letters of XDG_CONFIG_HOME make the 17 characters compared here, so the
  // name must end the row.
  EXPECT_EQ(storeLine.substr(storeLine.size() - 17), "  XDG_CONFIG_HOME") << table;
}

TEST_F(Tool, OutputThatCannotBeWrittenIsAFailure) {
  create("d", "s", "t");
  for (const char* command : {"list", "where", "show 1", "--version", "--help"}) {
    SCOPED_TRACE(command);
    // /dev/full fails writes with ENOSPC, as a full disk would. The shell sets up the redirection;
    // the tool's path arrives as $0, and the command is pasted in unquoted so that `show 1` splits
    // into two words. exec puts the tool in the shell's place, so the exit code is the tool's own.
    const std::vector<std::string> argv = {
        "/bin/sh", "-c", "exec \"$0\" " + std::string(command) + " >/dev/full 2>/dev/null",
        toolPath()};
    EXPECT_EQ(ksntest::runProcess(argv).exitCode, 1);
  }
}

TEST_F(Tool, TablesEscapeControlCharactersAndJsonStaysUtf8) {
  // The three texts cover different cases: an escape character that would recolour a terminal, the
  // byte 0x83, which cannot start a UTF-8 character, and a newline that would break a table row in
  // two.
  create("red\x1b[31m", "C:\\\x83\x65", "t\n2");
  const std::string table = ok({"list"});
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_NE(table.find("red\\x1b[31m"), std::string::npos) << table;
  // The source is C, colon, backslash, 0x83 and 0x65. The backslash is printed as it is, 0x83
  // becomes the four characters \x83, and 0x65 is the plain letter e.
  EXPECT_NE(table.find("C:\\\\x83e"), std::string::npos) << table;
  EXPECT_NE(table.find("t\\n2"), std::string::npos) << table;
  const Json entry = json({"show", "1"});
  EXPECT_EQ(entry["description"], "red\x1b[31m");
  // Text that is not valid UTF-8 cannot be a JSON string, so it becomes an object with its bytes
  // in hex: 43 3a 5c 83 65. The other two fields are valid UTF-8, control characters included, and
  // stay strings.
  EXPECT_EQ(entry["source"], Json({{"hex", "433a5c8365"}}));
  EXPECT_EQ(entry["target"], "t\n2");
}

TEST_F(Tool, AnotherProgramHoldingTheLock) {
  create("d", "s", "t");
  const std::string before = ok({"list", "--json"});
  // A copy of the peer at a path of this test's own, so the processes of that
  // program are exactly this one (other tests run the built peer meanwhile).
  const std::string peerPath = env_.root() + "/lock_peer";
  std::filesystem::copy_file(ksntest::binDir() + "/lock_peer", peerPath);
  ksntest::Peer peer({peerPath});
  ASSERT_EQ(peer.ask("acquire"), "1");

  // The four commands cover the ways to write: delete, set, create and package. Each must stop
  // with status 3 and name the holder instead of waiting for it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"delete", "1"}, {"set", "1", "--description", "x"},
        {"create", "--description", "d", "--source", "s2", "--target", "t"},
        {"package", "add", "1", "p"}}) {
    SCOPED_TRACE(args[0]);
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("(UPRC_LOCKED_BY_OTHER, 6007); held by "), std::string::npos) << r.err;
  }
  EXPECT_EQ(run({"lock", "release"}).status, 1);
  // Reading goes on while the lock is held, and it shows that none of the refused commands wrote
  // anything.
  EXPECT_EQ(ok({"list", "--json"}), before);

  const Json lock = json({"lock"});
  EXPECT_EQ(lock["held"], true);
  const std::string holder = lock["holder"].get<std::string>();
  // The holder is reported by its real path. canonical() resolves a symlink in the temporary
  // folder's path, which would otherwise make the two texts differ.
  EXPECT_EQ(holder, std::filesystem::canonical(peerPath).string());
  ASSERT_EQ(lock["processes"].size(), 1u);
  EXPECT_EQ(lock["processes"][0]["pid"], peer.pid());
  const std::string text = ok({"lock"});
  EXPECT_NE(text.find("the update lock is held by " + holder + "\n  pid " + std::to_string(peer.pid())),
            std::string::npos)
      << text;

  EXPECT_EQ(peer.ask("quit"), "bye");
  // Waits until the peer has ended, so the next call cannot still find it among the processes or
  // holding the lock.
  peer.wait();
  EXPECT_EQ(json({"lock"}), Json::parse(R"({"held": false, "holder": null, "processes": [],
                                           "guard": "guarded", "reason": null})"));
  ok({"delete", "1"});
}

TEST_F(Tool, ExportImportedIntoAFreshStoreGivesTheSameExport) {
  create("Help files", "\\\\srv\\share\\help", "C:\\Kestrin\\help",
         {"--attributes", "0x11D", "--callback", "cb.dll", "--package", "b.pkg", "--package", "a.pkg",
          "--require-signature", "on", "--remove-dropped", "on"});
  ok({"hold", "1"});
  // Bytes that are not UTF-8 must survive the trip. In two of these texts 0x5c follows 0x83; it
  // has the value of a backslash, so code that treats it as a path separator would break the text.
  create("\x83\x65\x83\x58\x83\x67", "C:\\\x83\x5c\\src", "t\x1b\n", {"--package", "\x83\x5c.pkg"});
  create("", "s", "t");
  const std::string exported = ok({"export"});
  EXPECT_EQ(ok({"export"}), exported);  // the same store gives the same bytes
  const Json document = Json::parse(exported);
  EXPECT_EQ(document["format"], "ksnup-entries");
  EXPECT_EQ(document["version"], 1);
  ASSERT_EQ(document["entries"].size(), 3u);
  EXPECT_EQ(document["entries"][1]["description"], Json({{"hex", "836583588367"}}));
  EXPECT_EQ(document["entries"][1]["packageFiles"][0], Json({{"hex", "835c2e706b67"}}));

  const std::string file = env_.root() + "/entries.json";
  ksntest::writeFile(file, exported);
  {
    // Points the environment at a second set of folders for this scope, so the same helpers now
    // reach an empty store. The exported file stays readable because it is named by its path under
    // env_.
    ksntest::TestEnvironment fresh;  // another user on another machine
    // The heading lines escape bytes as tables do, while the field lines show JSON values. The
    // source of entry 2 holds the bytes 83 5c 5c before src, so its heading reads \x83 followed by
    // two backslashes, and its description appears as a hex object. Entry 1 also shows that held,
    // set by a separate command, travels with the document.
    EXPECT_EQ(ok({"import", file}),
              "create  entry 1: \\\\srv\\share\\help -> C:\\Kestrin\\help\n"
              "    description: \"Help files\"\n"
              "    callback: \"cb.dll\"\n"
              "    options.fileDriven: true\n"
              "    options.pkgDriven: true\n"
              "    options.subdirectory: true\n"
              "    options.onePass: true\n"
              "    options.backlevel: true\n"
              "    requireSignature: true\n"
              "    held: true\n"
              "    removeDropped: true\n"
              "    packageFiles: [\"b.pkg\",\"a.pkg\"]\n"
              "create  entry 2: C:\\\\x83\\\\src -> t\\x1b\\n\n"
              "    description: {\"hex\":\"836583588367\"}\n"
              "    callback: \"\"\n"
              "    options.fileDriven: true\n"
              "    options.pkgDriven: false\n"
              "    options.subdirectory: false\n"
              "    options.onePass: false\n"
              "    options.backlevel: false\n"
              "    requireSignature: false\n"
              "    held: false\n"
              "    removeDropped: false\n"
              "    packageFiles: [{\"hex\":\"835c2e706b67\"}]\n"
              "create  entry 3: s -> t\n"
              "    description: \"\"\n"
              "    callback: \"\"\n"
              "    options.fileDriven: true\n"
              "    options.pkgDriven: false\n"
              "    options.subdirectory: false\n"
              "    options.onePass: false\n"
              "    options.backlevel: false\n"
              "    requireSignature: false\n"
              "    held: false\n"
              "    removeDropped: false\n"
              "    packageFiles: []\n"
              "3 created, 0 changed, 0 deleted\n");
    // Byte equality with the first export covers the entry order, the numbering and the fields in
    // one check.
    EXPECT_EQ(ok({"export"}), exported);
    // Every byte arrived: the show of the fresh store reads the same bytes.
    EXPECT_EQ(json({"show", "2"})["source"], Json({{"hex", "433a5c835c5c737263"}}));
    // A second import changes nothing, and says so.
    EXPECT_EQ(ok({"import", file}), "no changes\n");
    EXPECT_EQ(json({"import", "--check", file}), Json::parse(R"({"changed": false, "entries": []})"));
    EXPECT_EQ(ok({"export"}), exported);
    EXPECT_EQ(json({"show", "1"})["requireSignature"], true);
  }
}

// Documents written before the signature requirement existed lack the
// field: they import, and leave an entry's requirement as it is.
TEST_F(Tool, ImportWithoutRequireSignatureKeepsTheEntrysRequirement) {
  create("one", "s1", "t1", {"--require-signature", "on"});
  // An entry is matched by its source and target. The first one here finds entry 1 and changes its
  // description; the second matches nothing and becomes entry 2, with the requirement off by
  // default.
  ok({"import", "-"}, R"({"format": "ksnup-entries", "version": 1, "entries": [
      {"source": "s1", "target": "t1", "description": "ONE"},
      {"source": "s2", "target": "t2"}]})");
  EXPECT_EQ(json({"show", "1"})["requireSignature"], true);
  EXPECT_EQ(json({"show", "2"})["requireSignature"], false);
  ok({"set", "1", "--require-signature", "off"});
  EXPECT_EQ(json({"show", "1"})["requireSignature"], false);
  // The value is a string, not a boolean, and is refused rather than read as true. The message
  // gives the path of the field, with entries counted from 0.
  const ToolRun refused = run({"import", "-"}, R"({"format": "ksnup-entries", "version": 1, "entries": [
      {"source": "s1", "target": "t1", "requireSignature": "yes"}]})");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("entries[0].requireSignature: must be true or false"), std::string::npos)
      << refused.err;
}

// held (hold/unhold) and removeDropped (--remove-dropped) are shown by show
// and list, kept by an import that leaves them out, set by one that names
// them, and refused when they are no booleans; a reused number starts
// without them.
TEST_F(Tool, HeldAndRemoveDroppedAreShownKeptAndImported) {
  // One row per flag, so both go through the same steps although they are switched by different
  // commands. The commands name entry 1, which the loop keeps valid by emptying the store at the
  // end of each round.
  struct Flag {
    const char* field;
    std::vector<std::string> on, off;
    const char* shownOn;  // in `show`
  };
  const Flag flags[] = {
      {"held", {"hold", "1"}, {"unhold", "1"}, "held:              yes"},
      {"removeDropped", {"set", "1", "--remove-dropped", "on"}, {"set", "1", "--remove-dropped", "off"},
       "dropped files:     removed"},
  };
  for (const Flag& f : flags) {
    SCOPED_TRACE(f.field);
    create("one", "s1", "t1");
    EXPECT_EQ(json({"show", "1"})[f.field], false);
    ok(f.on);
    EXPECT_EQ(json({"show", "1"})[f.field], true);
    EXPECT_EQ(json({"list"})[0][f.field], true);
    EXPECT_NE(ok({"show", "1"}).find(f.shownOn), std::string::npos) << ok({"show", "1"});
    // The document changes the description and says nothing of the flag, so the import does write
    // to the entry, yet must leave the flag on.
    ok({"import", "-"}, R"({"format": "ksnup-entries", "version": 1, "entries": [
        {"source": "s1", "target": "t1", "description": "ONE"}]})");
    EXPECT_EQ(json({"show", "1"})[f.field], true) << "an import that leaves it out keeps it";
    // The field name is spliced in between two raw strings to form a key with the value false. An
    // import that names the field can thus switch it off as well as on.
    ok({"import", "-"}, std::string(R"({"format": "ksnup-entries", "version": 1, "entries": [
        {"source": "s1", "target": "t1", ")") + f.field + R"(": false}]})");
    EXPECT_EQ(json({"show", "1"})[f.field], false);
    // Switched on again first, because the import above left it off; otherwise the off command
    // would have nothing to do and would pass without proof.
    ok(f.on);
    ok(f.off);
    EXPECT_EQ(json({"show", "1"})[f.field], false);
    // The number 1 must be refused and not taken for true.
    const ToolRun refused = run({"import", "-"}, std::string(R"({"format": "ksnup-entries", "version": 1,
        "entries": [{"source": "s1", "target": "t1", ")") + f.field + R"(": 1}]})");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find(std::string("entries[0].") + f.field + ": must be true or false"),
              std::string::npos)
        << refused.err;
    // The flag is on when the entry is deleted. A value left behind under number 1 would then show
    // up in the entry that takes the number next.
    ok(f.on);
    ok({"delete", "1"});
    create("again", "s1", "t1");
    EXPECT_EQ(json({"show", "1"})[f.field], false) << "the reused number starts without it";
    ok({"delete", "1"});
  }
  create("one", "s1", "t1");
  ok({"hold", "1"});
  const std::string table = ok({"list"});
  EXPECT_NE(table.find("  held  "), std::string::npos) << table;
  // No entry 7 exists, so a proper command fails with 1. A missing number and a value other than
  // on or off are misuse and give 2.
  EXPECT_EQ(run({"hold", "7"}).status, 1);
  EXPECT_EQ(run({"hold"}).status, 2);
  EXPECT_EQ(run({"set", "1", "--remove-dropped", "maybe"}).status, 2);
}

TEST_F(Tool, ImportChangesWhatDiffersCheckChangesNothingAndPruneDeletes) {
  create("one", "s1", "t1", {"--package", "a.pkg"});
  create("two", "s2", "t2");
  create("three", "s3", "t3");
  // The entries are listed in another order than the store's, and s3 is left out. Matching
  // therefore has to go by source and target, and s3 is the one entry that --prune may delete.
  const std::string document = R"({"format": "ksnup-entries", "version": 1, "entries": [
      {"source": "s2", "target": "t2", "description": "TWO", "options": {"onePass": true}},
      {"source": "s1", "target": "t1", "packageFiles": ["b.pkg", "a.pkg"]},
      {"source": "s4", "target": "t4"}]})";
  const std::string before = ok({"export"});
  const Json report = Json::parse(ok({"import", "--check", "--prune", "--json", "-"}, document));
  // Deletions come first, then the document's entries in its own order, which is why entry 2
  // stands before entry 1. A change lists just the fields that differ, with the old and new value.
  // The new entry has a null number, as a check assigns none.
  EXPECT_EQ(report, Json::parse(R"({"changed": true, "entries": [
      {"action": "delete", "number": 3, "source": "s3", "target": "t3", "fields": {}},
      {"action": "change", "number": 2, "source": "s2", "target": "t2", "fields": {
          "description": {"from": "two", "to": "TWO"},
          "options.onePass": {"from": false, "to": true}}},
      {"action": "change", "number": 1, "source": "s1", "target": "t1", "fields": {
          "packageFiles": {"from": ["a.pkg"], "to": ["b.pkg", "a.pkg"]}}},
      {"action": "create", "number": null, "source": "s4", "target": "t4", "fields": {}}]})"));
  EXPECT_EQ(ok({"export"}), before);  // --check changed nothing
  EXPECT_NE(ok({"import", "--check", "--prune", "-"}, document)
                .find("1 to create, 2 to change, 1 to delete (checked only: nothing was changed)\n"),
            std::string::npos);
  EXPECT_EQ(ok({"export"}), before);

  // Without --prune the entry the document leaves out stays.
  ok({"import", "-"}, document);
  // The new entry gets 4, because number 3 is still in use when nothing is pruned.
  EXPECT_EQ(numbers(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(json({"show", "2"})["description"], "TWO");
  EXPECT_EQ(json({"show", "2"})["options"]["onePass"], true);
  // A package list in the document replaces the stored one as a whole, in the document's order; it
  // is not merged into it.
  EXPECT_EQ(json({"show", "1"})["packageFiles"], Json::parse(R"(["b.pkg", "a.pkg"])"));
  EXPECT_EQ(json({"show", "1"})["description"], "one");  // absent: left as it was
  EXPECT_EQ(json({"show", "4"})["source"], "s4");
  const Json pruned = json({"import", "--prune", "-"}, document);
  // The import above already made the changes and the creation, so the deletion of entry 3 is all
  // that is left to report. Running it once more finds nothing to do.
  EXPECT_EQ(pruned["entries"].size(), 1u);
  EXPECT_EQ(pruned["entries"][0]["action"], "delete");
  EXPECT_EQ(numbers(), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(json({"import", "--prune", "-"}, document)["changed"], false);
}

TEST_F(Tool, ABadDocumentChangesNothing) {
  create("one", "s1", "t1");
  const std::string before = ok({"export"});
  // The array is left open so that each case can add its own entries and its own ending.
  const std::string head = R"({"format": "ksnup-entries", "version": 1, "entries": [)";
  struct Case {
    std::string document;
    std::string message;  // found in the one line on standard error
  };
  // The first case ends after a comma, with the array and the object unclosed. The description of
  // 300 bytes is above the limit for a text, and the last case is not valid UTF-8, so it fails as
  // JSON before any field is looked at.
  const Case cases[] = {
      {head + R"({"source": "s1", "target": "t1", "description": "x"},)", "malformed JSON"},
      // The first entry alone would change entry 1; the fault in the second stops both.
      {head + R"({"source": "s1", "target": "t1", "description": "x"},
                 {"source": "s9", "target": "t9", "options": {"onePass": "yes"}}]})",
       "entries[1].options.onePass: must be true or false"},
      {head + R"({"source": "s1", "target": "t1", "description": ")" + std::string(300, 'd') + R"("}]})",
       "entries[0].description: the text is 300 bytes long"},
      {head + R"({"source": "s1", "target": "t1", "owner": "me"}]})", "entries[0].owner: unknown field"},
      {"\xff\xfe", "malformed JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each document is tried with and without --prune. With it, a faulty document taken for an
    // empty one would delete entry 1.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"import", "--prune", "-"}, {"import", "-"}}) {
      ToolRun r = run(args, c.document);
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(ok({"export"}), before);
  }
  // More entries than a store holds: refused before the first write, even
  // though the first 98 would fit.
  std::string full = head;
  // i runs from 0 to 98, which makes 99 new entries. With the one already stored the total would
  // be 100, one more than fits. The document itself is well formed, so the status is 1 and not 2.
  for (int i = 0; i < 99; ++i)
    full += std::string(i ? "," : "") + R"({"source": "n)" + std::to_string(i) + R"(", "target": "t"})";
  ToolRun tooMany = run({"import", "-"}, full + "]}");
  EXPECT_EQ(tooMany.status, 1);
  EXPECT_NE(tooMany.err.find("the store would hold 100 entries; at most 99 fit"), std::string::npos)
      << tooMany.err;
  EXPECT_EQ(ok({"export"}), before);
  ToolRun missing = run({"import", env_.root() + "/no-such-file.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(ok({"export"}), before);
}

TEST_F(Tool, ImportChangesNothingWhileAnotherProgramHoldsTheLock) {
  create("one", "s1", "t1");
  const std::string before = ok({"export"});
  // The peer is run from the build folder, without a copy of its own, because this test does not
  // look at the list of the holder's processes.
  ksntest::Peer peer({ksntest::binDir() + "/lock_peer"});
  ASSERT_EQ(peer.ask("acquire"), "1");
  const std::string document =
      R"({"format": "ksnup-entries", "version": 1, "entries": [{"source": "s2", "target": "t2"}]})";
  ToolRun r = run({"import", "--prune", "-"}, document);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("UPRC_LOCKED_BY_OTHER"), std::string::npos) << r.err;
  // Checking reads only, so it works while the lock is held.
  EXPECT_EQ(json({"import", "--check", "-"}, document)["changed"], true);
  EXPECT_EQ(ok({"export"}), before);
  EXPECT_EQ(peer.ask("quit"), "bye");
}

// ---- A store that cannot be used, and looking after the store ----

// Overwrites page `page` (from 1) of a database file with bytes no page holds.
void damagePage(const std::string& path, int page) {
  // Opening for both reading and writing keeps the present contents; opening for output alone
  // would empty the file.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(file) << path;
  // Pages are counted from 1 and taken as 4096 bytes, so page 6 starts at byte 20480. A store with
  // another page size would have other bytes overwritten.
  file.seekp(static_cast<std::streamoff>(page - 1) * 4096);
  const std::string garbage(4096, '\xA5');
  // The flush hands the bytes to the system before the tool, a separate process, opens the file. A
  // failed assertion leaves this function alone, not the calling test.
  ASSERT_TRUE(file.write(garbage.data(), 4096).flush()) << path;
}

TEST_F(Tool, AStoreThatCannotBeUsedIsAFailureNamingItsFileAndCause) {
  const struct {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*make)(const std::string& store);
    const char* cause;
  } stores[] = {
      {"garbage", [](const std::string& p) { ksntest::writeFile(p, std::string(9000, 'g')); },
       "the file is not a database"},
      {"folder", [](const std::string& p) { std::filesystem::create_directories(p + "/x"); },
       "a folder stands where the file belongs"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"list", "--json"}, {"show", "1"}, {"export"},
      {"create", "--description", "d", "--source", "s", "--target", "t"}};
  for (const auto& store : stores) {
    SCOPED_TRACE(store.name);
    // The previous round may have left a file or a folder at the store's path, so the whole folder
    // is removed and made anew before the next fault is set up.
    ksntest::removeTree(env_.configFolder());
    std::filesystem::create_directories(env_.configFolder());
    store.make(env_.storePath());
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(args[0]);
      ToolRun r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");  // never "(no entries)" or an empty list
      // The cause is followed directly by the newline, so the message must end with it. `create`
      // is among the commands: it too must report the unusable store instead of starting a new one
      // in its place.
      EXPECT_NE(r.err.find("(UPRC_STORE_UNAVAILABLE, 6009): " + env_.storePath() + ": " +
                           store.cause + "\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
  }
}

TEST_F(Tool, StoreCheckTellsAWholeStoreFromADamagedOneAndRepairSavesWhatItCan) {
  fillStore(40);
  EXPECT_EQ(ok({"store", "check"}), env_.storePath() + ": the store is whole\n");
  const Json whole = json({"store", "check", "--full"});
  EXPECT_EQ(whole["healthy"], true);
  EXPECT_EQ(whole["problems"], Json::array());

  damagePage(env_.storePath(), 6);
  // Taken before any command meets the damage, so it can be compared with the copy that the repair
  // sets aside.
  const std::string damagedBytes = ksntest::readFile(env_.storePath());
  // Listing meets the damage: a failure, never a shorter list.
  ToolRun damagedList = run({"list"});
  EXPECT_EQ(damagedList.status, 1);
  EXPECT_EQ(damagedList.out, "");
  EXPECT_NE(damagedList.err.find(env_.storePath() + ": the file is damaged\n"), std::string::npos)
      << damagedList.err;
  for (const char* depth : {"", "--full"}) {
    SCOPED_TRACE(depth);
    // run() is used here and not json(), which expects status 0: a check that finds damage ends
    // with 1 and still prints its report on standard output.
    std::vector<std::string> args = {"store", "check", "--json"};
    if (*depth) args.push_back(depth);
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    const Json found = Json::parse(r.out);
    EXPECT_EQ(found["healthy"], false);
    EXPECT_FALSE(found["problems"].empty());
  }
  EXPECT_NE(run({"store", "check"}).out.find("ksnup store repair"), std::string::npos);

  const Json repair = json({"store", "repair"});
  const std::string keptAs = repair["keptAs"].get<std::string>();
  EXPECT_EQ(keptAs.rfind(env_.storePath() + ".damaged-", 0), 0u) << keptAs;
  EXPECT_EQ(ksntest::readFile(keptAs), damagedBytes);
  const int saved = repair["entriesSaved"].get<int>();
  // One overwritten page must not cost most of the store, so more than half of the 40 entries have
  // to survive. How many are lost depends on what the page held.
  EXPECT_GT(saved, 20);
  EXPECT_FALSE(repair["entriesLost"].empty());
  // Each entry is either saved or lost, so the two counts must add up to the 40 that were written.
  EXPECT_EQ(saved + static_cast<int>(repair["entriesLost"].size()), 40) << repair.dump();
  // The fresh store is whole and in use. Every entry saved whole lists, also
  // those above a number whose status was lost (it is free now).
  EXPECT_EQ(json({"store", "check", "--full"})["healthy"], true);
  std::set<std::string> listed;
  // Listed numbers are turned into the form that entriesLost uses, UPDT. and the number, so the
  // sets can be compared by name.
  for (const Json& e : json({"list"})) listed.insert("UPDT." + std::to_string(e["number"].get<int>()));
  // A freed number must be gone from the list and must also be reported as lost, so that no entry
  // disappears without a word.
  for (const Json& freed : repair["freedNumbers"]) {
    const std::string name = "UPDT." + std::to_string(freed.get<int>());
    EXPECT_EQ(listed.count(name), 0u) << name;
    EXPECT_NE(std::find(repair["entriesLost"].begin(), repair["entriesLost"].end(), name),
              repair["entriesLost"].end())
        << name;
  }
  // Numbers are either listed or free. An entry can be reported as lost and still be listed, when
  // part of it was saved, so the number of lost entries may be higher than that of freed ones.
  EXPECT_EQ(listed.size() + repair["freedNumbers"].size(), 40u);
  for (int n = 1; n <= 40; ++n) {
    const std::string name = "UPDT." + std::to_string(n);
    const bool lost = std::find(repair["entriesLost"].begin(), repair["entriesLost"].end(), name) !=
                      repair["entriesLost"].end();
    if (!lost) {
      EXPECT_EQ(listed.count(name), 1u) << name;
    }
  }
  const int number = create("after", "s-new", "t");
  // A new entry takes the first freed number. With none freed, the numbers 1 to 40 are all in use
  // and it gets 41.
  EXPECT_TRUE(repair["freedNumbers"].empty() ? number == 41
                                               : number == repair["freedNumbers"][0].get<int>())
      << number;
}

TEST_F(Tool, RepairRefusesWhileAnotherProgramHasTheStoreOpen) {
  create("d", "s", "t");
  ksntest::Peer other({ksntest::binDir() + "/api_peer"});
  // The answer starts with 0 for success. From here on the peer has the store open, which is what
  // the repair must notice.
  ASSERT_EQ(other.ask("open\t1").substr(0, 2), "0 ");
  const std::string before = ksntest::readFile(env_.storePath());
  ToolRun r = run({"store", "repair"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ksnup: store repair: the store is in use by another program"),
            std::string::npos)
      << r.err;
  // The file is compared byte for byte, so a refused repair has neither replaced the store nor
  // written to it.
  EXPECT_EQ(ksntest::readFile(env_.storePath()), before);
  other.wait();
}

TEST_F(Tool, BackupWhileAnotherProgramWritesIsAWholeStore) {
  create("kept", "s", "t");
  const std::string copy = env_.root() + "/copy.db";
  {
    ksntest::Peer writer({ksntest::binDir() + "/api_peer"});
    // The peer answers once and then goes on writing by itself, so the backup runs against a store
    // that keeps changing. It is ended with SIGKILL after the copy is made.
    ASSERT_EQ(writer.ask("churn\tw"), "started");
    EXPECT_EQ(ok({"store", "backup", copy}), "copied " + env_.storePath() + " to " + copy + "\n");
    writer.kill(SIGKILL);
  }
  // The copy is a store of its own: whole, and it lists.
  ksntest::TestEnvironment elsewhere;
  std::filesystem::create_directories(elsewhere.configFolder());
  // The copy becomes the store of a fresh environment, so the commands below read the copy and not
  // the store the peer wrote to.
  std::filesystem::copy_file(copy, elsewhere.storePath());
  // Each entry of the writer is made in one call: the copy holds whole ones.
  EXPECT_EQ(json({"store", "check", "--full"})["healthy"], true);
  const Json entries = json({"list"});
  EXPECT_FALSE(entries.empty());
  for (const Json& e : entries) {
    const std::string description = e["description"].get<std::string>();
    if (description == "kept") continue;
    ASSERT_EQ(description.rfind("w-", 0), 0u) << description;
    // The writer gives one entry the same number in all three texts: w-7 goes with src-7 and
    // tgt-7. A half-copied entry would show up as texts that do not match.
    EXPECT_EQ(e["source"], "src-" + description.substr(2));
    EXPECT_EQ(e["target"], "tgt-" + description.substr(2));
  }

  ToolRun nowhere = run({"store", "backup", elsewhere.root() + "/no/such/folder/x.db"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err.rfind("ksnup: store backup: ", 0), 0u) << nowhere.err;
}

// ---- Breaking the lock, and writers that no lock guards ----

TEST_F(Tool, LockBreakWaitsForTheHoldersProgramToEndUnlessForced) {
  create("d", "s", "t");
  const std::string peerPath = env_.root() + "/lock_peer";
  // The holder runs from a path of its own. The keeper runs from the build folder, so it does not
  // count as a process of the holder's program.
  std::filesystem::copy_file(ksntest::binDir() + "/lock_peer", peerPath);
  const std::string holder = std::filesystem::canonical(peerPath).string();
  // Keeps the section open, so the killed holder's lock outlives it.
  ksntest::Peer keeper({ksntest::binDir() + "/lock_peer"});
  ASSERT_EQ(keeper.ask("state").substr(0, 1), "1");

  ksntest::Peer first({peerPath});
  ASSERT_EQ(first.ask("acquire"), "1");
  // Without --force the holder's program has to have ended. The message names its path and pid, so
  // the user knows what to stop.
  ToolRun refused = run({"lock", "break"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(holder + " still runs (pid " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(json({"lock"})["holder"], holder);

  // SIGKILL gives the peer no chance to release the lock. It stays recorded for the holder with no
  // process left, and still turns writers away with status 3 until it is broken.
  first.kill(SIGKILL);
  const Json orphaned = json({"lock"});
  EXPECT_EQ(orphaned["holder"], holder);
  EXPECT_EQ(orphaned["processes"], Json::array());
  EXPECT_EQ(run({"delete", "1"}).status, 3);
  EXPECT_EQ(ok({"lock", "break"}), "the update lock of " + holder + " was broken\n");
  EXPECT_EQ(json({"lock"})["held"], false);
  // Breaking a lock that nobody holds counts as success, so the command can be repeated.
  EXPECT_EQ(ok({"lock", "break"}), "the update lock is free; nothing to break\n");

  ksntest::Peer second({peerPath});
  ASSERT_EQ(second.ask("acquire"), "1");
  // The second holder is still running here, which is the case the plain command refused above.
  const Json forced = json({"lock", "break", "--force"});
  EXPECT_EQ(forced, Json({{"broken", true}, {"holder", holder}, {"forced", true}}));
  EXPECT_EQ(json({"lock"})["held"], false);
  ok({"delete", "1"});
  // The peer must still answer after its lock was taken away: breaking the lock does not end the
  // holder's process.
  EXPECT_EQ(second.ask("quit"), "bye");
  EXPECT_EQ(keeper.ask("quit"), "bye");
}

// Gives a folder to another user for a scope.
class ForeignOwner {
 public:
  explicit ForeignOwner(const std::string& path) : path_(path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      owner_ = st.st_uid;
      // A group of -1 tells chown to leave the group alone. Changing the owner needs privileges,
      // so an ordinary user ends up with changed() false, and the test can skip.
      changed_ = ::chown(path.c_str(), 65534, static_cast<gid_t>(-1)) == 0;
    }
  }
  ~ForeignOwner() {
    // Puts back the owner that was read before the change, and does nothing if the change failed.
    // The (void)! form silences the warning about an unused result, as a destructor has nobody to
    // report to.
    if (changed_) (void)!::chown(path_.c_str(), owner_, static_cast<gid_t>(-1));
  }
  bool changed() const { return changed_; }

 private:
  std::string path_;
  uid_t owner_ = 0;
  bool changed_ = false;
};

TEST_F(Tool, WhereAndLockShowWritersThatNoLockGuards) {
  // Checked before the folder is touched, to show that a fresh environment counts as guarded.
  EXPECT_EQ(json({"where"})["lockGuard"], Json({{"guard", "guarded"}, {"reason", nullptr}}));
  std::filesystem::create_directories(env_.lockFolder());
  // Declared after the fixture's env_ exists and destroyed before it, so the folder has its owner
  // back by the time the environment is cleaned up.
  ForeignOwner foreign(env_.lockFolder());
  if (!foreign.changed()) GTEST_SKIP() << "cannot give a folder to another user here";

  const Json where = json({"where"});
  EXPECT_EQ(where["lockGuard"]["guard"], "unguarded");
  // The reason names the lock folder. The same text must appear in the table of `where` and in the
  // answer of `lock`, so a user sees one explanation wherever they look.
  const std::string reason = where["lockGuard"]["reason"].get<std::string>();
  EXPECT_NE(reason.find(env_.lockFolder()), std::string::npos) << reason;
  EXPECT_NE(ok({"where"}).find("\nwriters are unguarded: " + reason + "\n"), std::string::npos);
  const Json lock = json({"lock"});
  EXPECT_EQ(lock["guard"], "unguarded");
  EXPECT_EQ(lock["reason"], reason);
  EXPECT_NE(ok({"lock"}).find("writers are unguarded: "), std::string::npos);
  ToolRun broken = run({"lock", "break"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("there is no lock section to clear"), std::string::npos) << broken.err;
  // Writers go ahead without the lock.
  EXPECT_EQ(create("d", "s", "t"), 1);
}

}  // namespace
