// The source walk and the path rules: what a manifest may name, and which
// files below a folder keep it from being signed.
#include "manifest/source_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "manifest/manifest_test_support.h"

namespace ksnmanifest {
namespace {

using testing::problemOf;
using testing::put;

// A path is valid here exactly when manifestPathProblem returns an empty text. The table shows
// that dots are refused only as a whole component: "..dots.." is a plain name, while
// "bin\\..\\..\\outside" climbs out. A colon, a forward slash, an empty component or a control
// character refuses the path wherever it stands.
TEST(ManifestPath, AcceptsRelativeBackslashPathsOnly) {
  struct Case {
    // This is a std::string, not a C string, because one case holds a NUL byte: built with length
    // 3, "a\0b" reaches the check whole instead of ending after "a".
    std::string path;
    bool valid;
  };
  const Case cases[] = {
      {"app.dll", true},
      {"bin\\app.dll", true},
      {"a\\b\\c\\.hidden", true},
      {"..dots..", true},
      {"caf\xc3\xa9\\\xe6\x97\xa5.txt", true},
      {"sub\\KSNUP.MANIFEST", true},  // only the top-level name is the manifest's
      {"", false},
      {"\\app.dll", false},
      {"\\\\server\\share\\x", false},
      {"C:\\app.dll", false},
      {"C:app.dll", false},
      {"app.dll:stream", false},
      {"bin\\", false},
      {"bin\\\\app.dll", false},
      {".", false},
      {"..", false},
      {"..\\outside", false},
      {"bin\\..\\..\\outside", false},
      {"bin\\.\\app.dll", false},
      {"bin/app.dll", false},
      {std::string("a\0b", 3), false},
      {"line\nbreak", false},
      {"KSNUP.MANIFEST", false},
      {"KSNUP.MANIFEST.sig", false},
      {std::string(4097, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The second call prints the reason when a good path is refused. A bad path that is accepted
    // has no reason to print, so the trace above names it.
    EXPECT_EQ(manifestPathProblem(c.path).empty(), c.valid) << manifestPathProblem(c.path);
  }
}

// Order follows the bytes of the relative path: 'A' (0x41) and 'Q' (0x51) come before 'a' (0x61),
// and "a\\b\\deep.bin" before "a\\z.txt" because 'b' is below 'z'.
TEST(SourceWalk, ListsEveryFileBelowInByteOrderWithBackslashes) {
  ksntest::TempFolder source;
  put(source.path(), "b.txt", "b");
  put(source.path(), "a/z.txt", "z");
  put(source.path(), "a/b/deep.bin", "d");
  put(source.path(), "A.txt", "A");
  put(source.path(), "QPTFIDX", "V1R2M3");
  // The manifest's own files, and a temporary one of a write under way.
  put(source.path(), "KSNUP.MANIFEST", "{}");
  put(source.path(), "KSNUP.MANIFEST.sig", "x");
  put(source.path(), "KSNUP.MANIFEST.tmp.Ab12Cd", "x");
  // Folders that hold no files add nothing to the expected list.
  std::filesystem::create_directories(source.path() + "/empty/inner");

  Result<std::vector<SourceFile>> files = listSourceFiles(source.path());
  ASSERT_TRUE(files.ok()) << files.failure().message();
  std::vector<std::string> relative;
  for (const SourceFile& f : files.value()) relative.push_back(f.relative);
  EXPECT_EQ(relative, (std::vector<std::string>{"A.txt", "QPTFIDX", "a\\b\\deep.bin", "a\\z.txt", "b.txt"}));
  // Index 2 is "a\\b\\deep.bin": the relative name uses backslashes, while hostPath keeps the
  // slashes needed to open the file.
  EXPECT_EQ(files->at(2).hostPath, source.path() + "/a/b/deep.bin");
}

TEST(SourceWalk, RefusesWhatAManifestCannotVouchFor) {
  struct Case {
    const char* what;
    void (*make)(const std::string& folder);
    Problem problem;
    const char* named;  // the file the message names, below the folder
  };
  const Case cases[] = {
      {"a symlink to a file",
       [](const std::string& f) { put(f, "real", "x"); (void)::symlink("real", (f + "/sub/link").c_str()); },
       Problem::kUnsupportedFile, "sub/link"},
      {"a symlink to a folder outside",
       [](const std::string& f) { (void)::symlink("/etc", (f + "/sub/etc").c_str()); },
       Problem::kUnsupportedFile, "sub/etc"},
      {"a named pipe", [](const std::string& f) { (void)::mkfifo((f + "/sub/pipe").c_str(), 0600); },
       Problem::kUnsupportedFile, "sub/pipe"},
      {"a name that is not UTF-8", [](const std::string& f) { put(f, "sub/\xff\xfe.txt", "x"); },
       Problem::kBadPath, "sub/\xff\xfe.txt"},
      {"a name with a backslash", [](const std::string& f) { put(f, "sub/a\\b", "x"); },
       Problem::kBadPath, "sub/a\\b"},
      {"a name with a colon", [](const std::string& f) { put(f, "sub/C:x", "x"); },
       Problem::kBadPath, "sub/C:x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ksntest::TempFolder source;
    // This also creates "sub", which symlink and mkfifo need because they make no parent folders.
    // The good file shows that one bad entry fails the whole walk.
    put(source.path(), "sub/fine.txt", "ok");
    c.make(source.path());
    Result<std::vector<SourceFile>> files = listSourceFiles(source.path());
    EXPECT_EQ(problemOf(files), problemName(c.problem));
    // A walk that wrongly succeeds has no failure to look into; the expectation above has already
    // reported it.
    if (!files.ok()) {
      EXPECT_EQ(files.failure().file, source.path() + "/" + c.named);
    }
  }
  EXPECT_EQ(problemOf(listSourceFiles("/nonexistent-ksnup-source")), problemName(Problem::kUnreadable));
}

}  // namespace
}  // namespace ksnmanifest
