// What the update commands tell besides their report, run as a user runs
// them: one line per failure on standard error (the report stays on standard
// output, JSON too), the history of runs that `ksnup log` shows newest first
// and keeps bounded, the one message-log line of a successful update, the
// --exit-code status of check and import --check, and the metrics file.
#include <nlohmann/json.hpp>

#include <cctype>
#include <string_view>

#include "update/update_fixture.h"

namespace ksntest {
namespace {

constexpr uint32_t kFileDriven = 0x1;
constexpr uint32_t kSubDirectory = 0x8;
constexpr uint32_t kPackageDriven = 0x4;

class RunHistory : public UpdateFixture {
 protected:
  RunHistory() {
    put(source(), "app.dll", "new app", 1700000900);
    put(target(), "app.dll", "old app", 1700000000);
  }
  // The tool with its standard error kept apart from its standard output.
  ToolRun ksnup(const std::vector<std::string>& args, const std::string& input = "") {
    return runTool(env_.root(), args, input);
  }
  std::string historyPath() const { return env_.stateFolder() + "/runs.log"; }
};

std::vector<std::string> linesOfText(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

// Whether `text` holds, at `at`, a time of the form 2027-01-01T05:35:01Z.
bool isoTimeAt(std::string_view text, std::size_t at) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() < at + kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[at + i];
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return false;
  }
  return true;
}
bool isIsoTime(std::string_view text) { return text.size() == 20 && isoTimeAt(text, 0); }
bool holdsIsoTime(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (isoTimeAt(text, at)) return true;
  }
  return false;
}

// The line of `text` that begins with `head`, without its line feed; empty
// when there is none.
std::string lineStartingWith(const std::string& text, const std::string& head) {
  for (const std::string& line : linesOfText(text)) {
    if (line.compare(0, head.size(), head) == 0) return line;
  }
  return {};
}

TEST_F(RunHistory, EveryFailureIsOneLineOnStandardErrorAndTheReportStaysOnStandardOutput) {
  const std::string good = createEntry(kFileDriven | kSubDirectory);
  put(source(), "p.pkg", "MBRF ..\\..\\escape\r\n");
  const std::string hostile = createEntry(kPackageDriven, "", {"p.pkg"});
  const std::string vetoing = createEntry(kFileDriven, binDir() + "/ksnup_recording_callback.so", {},
                                          kSourceWindows, "C:\\Kestrin\\Other");

  const struct {
    std::vector<std::string> args;
    const char* preUpdateAnswer;
    int status;
    std::vector<std::string> errorStarts;  // one per line of standard error
  } cases[] = {
      {{"update", hostile}, "0", 4, {"ksnup: entry " + hostile + ": failed: "}},
      {{"update", hostile, "--json"}, "0", 4, {"ksnup: entry " + hostile + ": failed: "}},
      {{"check", hostile}, "0", 1, {"ksnup: entry " + hostile + ": "}},
      {{"check", hostile, "--json"}, "0", 1, {"ksnup: entry " + hostile + ": "}},
      {{"update", vetoing, "--json"}, "9", 5, {"ksnup: entry " + vetoing + ": vetoed: "}},
      {{"update", "--all", "--json"},
       "9",
       4,
       {"ksnup: entry " + hostile + ": failed: ", "ksnup: entry " + vetoing + ": vetoed: "}},
      {{"update", good}, "0", 0, {}},
      {{"rollback", good}, "0", 0, {}},
  };
  for (const auto& c : cases) {
    const std::string what = c.args[0] + " " + c.args[1];
    setenv("KSNUP_TEST_PRE_RESULT", c.preUpdateAnswer, 1);
    const ToolRun run = ksnup(c.args);
    unsetenv("KSNUP_TEST_PRE_RESULT");
    ASSERT_EQ(run.status, c.status) << what << "\n" << run.out << run.err;
    const std::vector<std::string> lines = linesOfText(run.err);
    ASSERT_EQ(lines.size(), c.errorStarts.size()) << what << "\n" << run.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.errorStarts[i], 0), 0u) << what << "\n" << run.err;
    }
    // The report is all there on standard output, as a document with --json.
    if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
      EXPECT_TRUE(nlohmann::json::accept(run.out)) << what << "\n" << run.out;
    } else {
      EXPECT_NE(run.out.find("entry"), std::string::npos) << what << "\n" << run.out;
    }
  }

  // A file changed since the update: verify's finding is a failure line too.
  ASSERT_EQ(ksnup({"update", good}).status, 0);
  put(target(), "app.dll", "changed in place", 1700000900);
  const ToolRun verified = ksnup({"verify", good, "--json"});
  EXPECT_EQ(verified.status, 6);
  EXPECT_EQ(verified.err, "ksnup: verify: entry " + good + ": 1 file differs from what its updates put there\n");
  EXPECT_TRUE(nlohmann::json::accept(verified.out)) << verified.out;

  Peer holder({binDir() + "/lock_peer"});
  ASSERT_EQ(holder.ask("acquire"), "1");
  const ToolRun locked = ksnup({"update", good, "--force", "--json"});
  EXPECT_EQ(locked.status, 3) << locked.err;
  EXPECT_EQ(locked.err.rfind("ksnup: entry " + good + ": lock held: the update lock is held by ", 0), 0u)
      << locked.err;
}

TEST_F(RunHistory, LogShowsTheRunsNewestFirstInUtcAndTheMessageLogHasEachUpdate) {
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  ASSERT_EQ(ksnup({"log"}).out, "no runs yet\n");
  ASSERT_EQ(ksnup({"update", entry}).status, 0);
  ASSERT_EQ(ksnup({"update", entry}).status, 0);
  ASSERT_EQ(ksnup({"rollback", entry}).status, 0);
  put(source(), "p.pkg", "MBRF ..\\..\\escape\r\n");
  const std::string hostile = createEntry(kPackageDriven, "", {"p.pkg"});
  ASSERT_EQ(ksnup({"update", hostile}).status, 4);

  const ToolRun log = ksnup({"log", "--json"});
  ASSERT_EQ(log.status, 0) << log.err;
  const nlohmann::json runs = nlohmann::json::parse(log.out)["runs"];
  ASSERT_EQ(runs.size(), 4u) << log.out;
  const struct {
    std::string entry, kind, result;
    uint64_t copied, bytes;
  } expected[] = {
      {hostile, "update", "failed", 0, 0},
      {entry, "rollback", "rolled back", 1, 0},
      {entry, "update", "nothing to do", 0, 0},
      {entry, "update", "updated", 1, 7},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i]["entry"], std::stoi(expected[i].entry)) << i;
    EXPECT_EQ(runs[i]["kind"], expected[i].kind) << i;
    EXPECT_EQ(runs[i]["result"], expected[i].result) << i;
    EXPECT_EQ(runs[i]["filesCopied"], expected[i].copied) << i;
    EXPECT_EQ(runs[i]["bytes"], expected[i].bytes) << i;
    EXPECT_TRUE(isIsoTime(runs[i]["time"].get<std::string>())) << runs[i]["time"];
  }
  EXPECT_TRUE(runs[0].contains("message"));

  // One entry's runs; and the table for people, in the same time form.
  const nlohmann::json mine = nlohmann::json::parse(ksnup({"log", entry, "--json"}).out)["runs"];
  EXPECT_EQ(mine.size(), 3u);
  const std::string table = ksnup({"log", "--last", "1"}).out;
  EXPECT_EQ(linesOfText(table).size(), 2u) << table;  // the heading and one run
  EXPECT_TRUE(holdsIsoTime(table)) << table;

  // The successful update, and only it, is one line of the message log.
  std::size_t updatedLines = 0;
  for (const std::string& line : linesOfText(messageLog())) {
    if (line.find(" was updated: ") != std::string::npos) {
      ++updatedLines;
      EXPECT_NE(line.find("\tEntry " + entry + " was updated: 1 files copied, 0 deleted, 7 bytes in "),
                std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(updatedLines, 1u) << messageLog();
}

TEST_F(RunHistory, TheHistoryStaysBoundedAndKeepsTheNewestRuns) {
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  // Half a megabyte of old runs, and a torn last line as a crash leaves it.
  std::string old;
  while (old.size() < 512 * 1024) old += "2020-01-01T00:00:00Z\t1\tupdate\tnothing to do\t0\t0\t0\t0.001\t\n";
  std::filesystem::create_directories(env_.stateFolder());
  writeFile(historyPath(), old + "2020-01-01T00:00");
  ASSERT_EQ(ksnup({"update", entry}).status, 0);
  EXPECT_LE(std::filesystem::file_size(historyPath()), 256u * 1024);
  const nlohmann::json runs = nlohmann::json::parse(ksnup({"log", "--json"}).out)["runs"];
  ASSERT_GT(runs.size(), 1u);
  EXPECT_EQ(runs[0]["result"], "updated");
  EXPECT_EQ(runs[1]["time"], "2020-01-01T00:00:00Z");
}

TEST_F(RunHistory, ExitCodeTellsWhetherSomethingWouldChange) {
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  EXPECT_EQ(ksnup({"check", entry}).status, 0);  // without the option: 0 all the same
  EXPECT_EQ(ksnup({"check", entry, "--exit-code"}).status, 7);
  ASSERT_EQ(ksnup({"update", entry}).status, 0);
  EXPECT_EQ(ksnup({"check", entry, "--exit-code", "--json"}).status, 0);

  const std::string document = ksnup({"export"}).out;
  const ToolRun same = ksnup({"import", "--check", "--exit-code", "-"}, document);
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  nlohmann::json changed = nlohmann::json::parse(document);
  changed["entries"][0]["description"] = "Other help";
  const ToolRun pending = ksnup({"import", "--check", "--exit-code", "-"}, changed.dump());
  EXPECT_EQ(pending.status, 7) << pending.out << pending.err;
  EXPECT_NE(pending.out.find("Other help"), std::string::npos) << pending.out;
  EXPECT_EQ(ksnup({"import", "--exit-code", "-"}, changed.dump()).status, 2);  // needs --check
  EXPECT_EQ(nlohmann::json::parse(ksnup({"export"}).out), nlohmann::json::parse(document));

  put(source(), "p.pkg", "MBRF ..\\..\\escape\r\n");
  const std::string hostile = createEntry(kPackageDriven, "", {"p.pkg"});
  EXPECT_EQ(ksnup({"check", hostile, "--exit-code"}).status, 1);  // refused is a failure
}

TEST_F(RunHistory, MetricsFileHasEachEntrysLastRunAndLastSuccess) {
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  const std::string metrics = env_.root() + "/textfile/ksnup.prom";
  std::filesystem::create_directories(env_.root() + "/textfile");
  ASSERT_EQ(ksnup({"update", entry, "--metrics", metrics}).status, 0);
  const std::string first = readFile(metrics);
  const std::string label = "{entry=\"" + entry + "\"}";
  for (const std::string& line : {"ksnup_last_run_success" + label + " 1",
                                  "ksnup_last_run_files_copied" + label + " 1",
                                  "ksnup_last_run_bytes_copied" + label + " 7",
                                  "ksnup_last_run_result{entry=\"" + entry + "\",result=\"updated\"} 1",
                                  std::string("# TYPE ksnup_last_success_timestamp_seconds gauge")}) {
    EXPECT_NE(first.find(line + "\n"), std::string::npos) << line << "\n" << first;
  }
  const std::string successHead = "ksnup_last_success_timestamp_seconds{entry=\"" + entry + "\"} ";
  const std::string success = lineStartingWith(first, successHead);
  ASSERT_FALSE(success.empty()) << first;
  const std::string seconds = success.substr(successHead.size());
  ASSERT_FALSE(seconds.empty());
  ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << success;
  EXPECT_GT(std::stoll(seconds), 1700000000);

  // A failed run: its result is new, the last success stays the earlier one.
  std::filesystem::remove_all(source());
  const ToolRun failed = ksnup({"update", entry, "--force", "--metrics", metrics});
  ASSERT_EQ(failed.status, 4) << failed.out << failed.err;
  const std::string second = readFile(metrics);
  EXPECT_NE(second.find("ksnup_last_run_success" + label + " 0\n"), std::string::npos) << second;
  EXPECT_NE(second.find(success + "\n"), std::string::npos) << second;
  // Written beside and renamed into place: nothing else is left in the folder.
  std::size_t files = 0;
  for (const auto& item : std::filesystem::directory_iterator(env_.root() + "/textfile")) {
    (void)item;
    ++files;
  }
  EXPECT_EQ(files, 1u);

  // The timer's service passes its metrics folder, empty while none is set.
  const std::string folder = env_.root() + "/collector";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(ksnup({"update", "--all", "--metrics-dir="}).status, 4);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  ASSERT_EQ(ksnup({"update", "--all", "--metrics-dir=" + folder}).status, 4);
  EXPECT_NE(readFile(folder + "/ksnup.prom").find("ksnup_last_run_success" + label + " 0\n"), std::string::npos);

  // A folder that cannot hold the file is a failure of its own.
  const ToolRun nowhere = ksnup({"update", entry, "--metrics", env_.root() + "/missing/ksnup.prom"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("ksnup: metrics: "), std::string::npos) << nowhere.err;
}

}  // namespace
}  // namespace ksntest
