// The signing commands of the ksnup tool end to end: keygen, sign and trust
// run as a publisher and a workstation user would, in fresh XDG folders,
// checking what they print, their exit status and the files they leave.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

using ksntest::ToolRun;

using Json = nlohmann::ordered_json;

// lstat reads the entry itself, so a symlink reports its own mode and not its target's. The mask
// 07777 keeps the setuid, setgid and sticky bits with the nine permission bits, so an expected
// 0600 also requires those three to be off. A failed lstat gives -1, which equals no mode, so a
// missing file fails the comparison.
int modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class SigningCommands : public ::testing::Test {
 protected:
  // The body runs after the members are built, so source() can already use sources_. The two files
  // are what the signing test counts as 2, and the nested one shows how a subfolder's path is
  // written in the manifest.
  SigningCommands() {
    std::filesystem::create_directories(source() + "/lib");
    ksntest::writeFile(source() + "/app.exe", "program");
    ksntest::writeFile(source() + "/lib/core.dll", "core");
  }
  // Runs ksnup in the keys folder; standard error goes through a file.
  ToolRun run(const std::vector<std::string>& args) {
    // The keys folder is the working folder, so tests name key files without a path, as in
    // release.key.
    return ksntest::runTool(env_.root(), args, "", keys_.path());
  }
  // The list is taken by value because --json goes in front of the command, which is why args[1]
  // names the command in the failure message. Parsing runs with exceptions off: output that is not
  // JSON gives a discarded value, and the test goes on to fail at its own checks.
  Json json(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
    return Json::parse(r.out, nullptr, false);
  }
  std::string source() const { return sources_.path() + "/help"; }
  std::string keys() const { return keys_.path(); }
  std::string trustFolder() const { return env_.configFolder() + "/trusted-keys"; }

  ksntest::TestEnvironment env_;
  ksntest::TempFolder keys_;
  ksntest::TempFolder sources_;
};

TEST_F(SigningCommands, KeygenSignAndTrustWorkTogether) {
  Json key = json({"keygen", "release"});
  std::string id = key["keyId"].get<std::string>();
  EXPECT_EQ(key["secretKey"], "release.key");
  EXPECT_EQ(key["publicKey"], "release.pub");
  EXPECT_EQ(modeOf(keys() + "/release.key"), 0600);

  // No manifest exists yet, so numbering starts at 1. The next signing names no number and gets 2,
  // and an explicit --sequence may jump ahead to 10.
  Json signed1 = json({"sign", "--key", "release.key", "--expires", "3", source()});
  EXPECT_EQ(signed1["keyId"], id);
  EXPECT_EQ(signed1["sequence"], 1);
  EXPECT_EQ(signed1["files"], 2);
  EXPECT_EQ(signed1["level"], nullptr);
  EXPECT_EQ(json({"sign", "--key", "release.key", source()})["sequence"], 2);
  EXPECT_EQ(json({"sign", "--key", "release.key", "--sequence", "10", source()})["sequence"], 10);
  // Read after three signings, so this is the manifest the last one left. Its paths use
  // backslashes although the folder on disk uses slashes.
  Json manifest = Json::parse(ksntest::readFile(source() + "/KSNUP.MANIFEST"));
  EXPECT_EQ(manifest["keyId"], id);
  EXPECT_EQ(manifest["files"][1]["path"], "lib\\core.dll");

  Json added = json({"trust", "add", "release.pub"});
  EXPECT_EQ(added["id"], id);
  EXPECT_EQ(added["added"], true);
  // Adding a key that is already there succeeds, since json() checks for status 0; the answer just
  // says that nothing was added.
  EXPECT_EQ(json({"trust", "add", "release.pub"})["added"], false);
  EXPECT_EQ(modeOf(trustFolder()), 0700);
  EXPECT_EQ(modeOf(trustFolder() + "/" + id + ".pub"), 0600);
  Json listed = json({"trust", "list"});
  ASSERT_EQ(listed["keys"].size(), 1u);
  EXPECT_EQ(listed["keys"][0]["id"], id);
  EXPECT_EQ(listed["ignored"], Json::array());
  ToolRun table = run({"trust", "list"});
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')), "ID                FILE");

  EXPECT_EQ(run({"trust", "remove", id}).status, 0);
  EXPECT_TRUE(json({"trust", "list"})["keys"].empty());
}

TEST_F(SigningCommands, TrustListNamesTheKeyFilesItIgnoresAndWhy) {
  ASSERT_EQ(run({"keygen", "release"}).status, 0);
  ASSERT_EQ(run({"trust", "add", "release.pub"}).status, 0);
  // A key put in by hand as a symlink, and a copy anybody can write: the
  // user may believe them trusted, so the listing says they are not.
  const std::string linked = trustFolder() + "/linked.pub";
  const std::string open = trustFolder() + "/open.pub";
  // The link leads to a valid public key, so its being a symlink is the one reason to ignore it.
  // The copy below likewise has good contents and differs in its mode.
  ASSERT_EQ(::symlink((keys() + "/release.pub").c_str(), linked.c_str()), 0);
  ksntest::writeFile(open, ksntest::readFile(keys() + "/release.pub"));
  // chmod sets the mode outright, whereas a mode given at creation would be cut down by the umask.
  ASSERT_EQ(::chmod(open.c_str(), 0666), 0);

  ToolRun table = run({"trust", "list"});
  EXPECT_EQ(table.status, 0) << table.err;
  // A blank line parts the two tables, so gap is the newline that ends the last key row. The count
  // below stops before it: a header and one key row hold one newline in that range.
  const std::size_t gap = table.out.find("\n\n");
  ASSERT_NE(gap, std::string::npos) << table.out;
  // The header and one key, then the ignored files.
  EXPECT_EQ(std::count(table.out.begin(), table.out.begin() + gap, '\n'), 1) << table.out;
  const std::string ignored = table.out.substr(gap + 2);
  EXPECT_EQ(ignored.substr(0, ignored.find(' ')), "IGNORED") << table.out;
  // The file column is padded to its longest path. linked.pub is two characters longer than
  // open.pub, so two spaces follow the first and four the second.
  EXPECT_NE(ignored.find(linked + "  is a symlink\n"), std::string::npos) << table.out;
  EXPECT_NE(ignored.find(open + "    is writable by others\n"), std::string::npos) << table.out;

  Json listed = json({"trust", "list"});
  EXPECT_EQ(listed["keys"].size(), 1u);
  Json expected = Json::array();
  expected.push_back({{"file", linked}, {"reason", "is a symlink"}});
  expected.push_back({{"file", open}, {"reason", "is writable by others"}});
  EXPECT_EQ(listed["ignored"], expected);
  ASSERT_EQ(::chmod(open.c_str(), 0600), 0);
}

TEST_F(SigningCommands, MisuseAndFailuresChangeNothing) {
  ASSERT_EQ(run({"keygen", "release"}).status, 0);
  ksntest::writeFile(keys() + "/broken.key", "not a key\n");
  // Kept to show that a second keygen under the same name leaves the first secret as it was.
  std::string secret = ksntest::readFile(keys() + "/release.key");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* inMessage;
  };
  // Status 2 is a command line that is wrong in itself, status 1 a well-formed command that fails
  // on what it finds. The sequence 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // number holds, so wrapping it would give 0.
  const Case cases[] = {
      {{"keygen"}, 2, "NAME"},
      {{"keygen", "release"}, 1, "release.key: exists already"},
      {{"sign", source()}, 2, "--key"},
      {{"sign", "--key", "release.key"}, 2, "FOLDER"},
      {{"sign", "--key", "release.key", "--expires", "0", source()}, 2, "--expires"},
      {{"sign", "--key", "release.key", "--expires", "3651", source()}, 2, "--expires"},
      {{"sign", "--key", "release.key", "--expires", "+5", source()}, 2, "--expires"},
      {{"sign", "--key", "release.key", "--sequence", "0", source()}, 2, "--sequence"},
      {{"sign", "--key", "release.key", "--sequence", "-1", source()}, 2, "--sequence"},
      {{"sign", "--key", "release.key", "--sequence", "18446744073709551616", source()}, 2, "--sequence"},
      {{"sign", "--key", "broken.key", source()}, 1, "key-malformed"},
      {{"sign", "--key", "missing.key", source()}, 1, "missing.key"},
      {{"sign", "--key", "release.key", "/nonexistent-ksnup-source"}, 1, "nonexistent-ksnup-source"},
      {{"trust"}, 2, "subcommand"},
      {{"trust", "add"}, 2, "FILE"},
      {{"trust", "add", "broken.key"}, 1, "key-malformed"},
      {{"trust", "remove", "0123456789abcdef"}, 1, "0123456789abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + std::to_string(c.args.size()));
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.inMessage), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(source() + "/KSNUP.MANIFEST"));
    // This holds even after the failed `trust add broken.key`: a refused key does not leave the
    // folder behind.
    EXPECT_FALSE(std::filesystem::exists(trustFolder()));
    EXPECT_EQ(ksntest::readFile(keys() + "/release.key"), secret);
  }
  // A folder the manifest cannot vouch for names the file.
  ASSERT_EQ(::symlink("/etc/passwd", (source() + "/lib/passwd").c_str()), 0);
  ToolRun r = run({"sign", "--key", "release.key", source()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(source() + "/lib/passwd: is a symlink"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(source() + "/KSNUP.MANIFEST"));
}

}  // namespace
