// readPackageListRecord over a package list of 100,000 lines, beside a plain
// buffered std::getline loop over the same file in the same run, and the
// ratio of their throughputs.
//
// The reader must leave the descriptor just after each record, so every
// call costs at least one system call that moves the position, while
// getline's buffer serves thousands of lines per read. "OneSeekPerLine"
// measures that floor alone: no exact-position reader can beat it. The pipe
// case is the byte-by-byte reading a descriptor without seeking gets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "host/file_io.h"
#include "ksnup/engine.h"
#include "support/test_env.h"

namespace {

constexpr int kLines = 100000;

// A package list as the update program reads them: mostly records, with a
// heading and a few comments and blank lines between them.
class PackageList {
 public:
  PackageList() : path_(folder_.path() + "/packages.lst") {
    std::ofstream out(path_, std::ios::binary);
    out << "PACKAGE LIST\r\n";
    for (int line = 1; line < kLines; ++line) {
      if (line % 50 == 0) {
        out << "\r\n";
      } else if (line % 7 == 0) {
        out << "DLTF   OLD\\LIB\\OBSOLETE" << line << ".DLL\r\n";
      } else {
        out << "MBRF PACKAGE\\SUBDIR\\FILE" << line << ".DLL\r\n";
      }
    }
    out.close();
    size_ = static_cast<int64_t>(ksntest::readFile(path_).size());
  }
  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }

 private:
  ksntest::TempFolder folder_;
  std::string path_;
  int64_t size_ = 0;
};

const PackageList& packageList() {
  static const PackageList list;
  return list;
}

void countThroughput(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * packageList().size());
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_ReadPackageListRecord(benchmark::State& state) {
  host::FileDescriptor fd(::open(packageList().path().c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[1025];
  int32_t kind;
  for (auto _ : state) {
    lseek(fd.get(), 0, SEEK_SET);
    int records = 0;
    while (readPackageListRecord(fd.get(), buffer, 1024, &kind) > 0) ++records;
    benchmark::DoNotOptimize(records);
  }
  countThroughput(state);
}
BENCHMARK(BM_ReadPackageListRecord)->Unit(benchmark::kMillisecond);

void BM_BufferedGetline(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(packageList().path(), std::ios::binary);
    int records = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 5, "MBRF ") == 0 || line.compare(0, 5, "DLTF ") == 0) ++records;
    }
    benchmark::DoNotOptimize(records);
  }
  countThroughput(state);
}
BENCHMARK(BM_BufferedGetline)->Unit(benchmark::kMillisecond);

void BM_OneSeekPerLine(benchmark::State& state) {
  host::FileDescriptor fd(::open(packageList().path().c_str(), O_RDONLY | O_CLOEXEC));
  for (auto _ : state) {
    for (int line = 0; line < kLines; ++line) benchmark::DoNotOptimize(lseek(fd.get(), line, SEEK_SET));
  }
  countThroughput(state);
}
BENCHMARK(BM_OneSeekPerLine)->Unit(benchmark::kMillisecond);

void BM_ReadPackageListRecordFromPipe(benchmark::State& state) {
  const std::string contents = ksntest::readFile(packageList().path());
  char buffer[1025];
  int32_t kind;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe failed");
    host::FileDescriptor reader(fds[0]);
    std::thread writer([&contents, fd = fds[1]] {
      for (std::size_t done = 0; done < contents.size();) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(fd);
    });
    int records = 0;
    while (readPackageListRecord(reader.get(), buffer, 1024, &kind) > 0) ++records;
    writer.join();
    benchmark::DoNotOptimize(records);
  }
  countThroughput(state);
}
BENCHMARK(BM_ReadPackageListRecordFromPipe)->Unit(benchmark::kMillisecond)->Iterations(3);

// Prints as usual and keeps each run's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double reader = reporter.time("BM_ReadPackageListRecord");
  const double getline = reporter.time("BM_BufferedGetline");
  const double floor = reporter.time("BM_OneSeekPerLine");
  if (reader > 0 && getline > 0) {
    std::printf("throughput of readPackageListRecord / buffered getline: %.3f\n", getline / reader);
  }
  if (floor > 0 && getline > 0) {
    std::printf("ceiling for any reader with one seek per line:         %.3f\n", getline / floor);
  }
  benchmark::Shutdown();
  return 0;
}
