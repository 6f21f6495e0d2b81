// Kernel calls made to fail on purpose (test_kernels.h).
//
// A list of faults is a comma-separated list of items:
//
//   KIND:N:WHAT   the N-th call (from 1) of KIND fails. KIND is a call of
//                 the kernel table by its name there (write, fsync,
//                 renameat2, linkat, unlinkat, ...), or `change`: any call
//                 that changes a file or a folder (a write, a sync, a
//                 rename, a link, a removal, a new folder, a new mode or
//                 time, a truncation). N+ makes the N-th and every later
//                 call fail, as a file system that went read-only or a
//                 device that died would. WHAT is ENOSPC, EIO,
//                 EROFS or EINTR (the call returns -1 with that errno and
//                 does nothing; a close is made all the same, since the
//                 descriptor is gone whatever close says), or `short` (a
//                 write or pwrite writes the first half of what it was given
//                 and says so).
//   count:FILE    at exit, writes to FILE one line "KIND<TAB>CALLS" for each
//                 kind called (and for `change`),
//                 "injected<TAB>KIND<TAB>N<TAB>WHAT<TAB>CALL<TAB>NAME" for
//                 each fault that was made (KIND as the list names it, CALL
//                 the table's name, NAME the file name the call was given,
//                 if any), and "resynced<TAB>KIND<TAB>FD" for
//                 each sync of a descriptor whose earlier sync failed with
//                 EIO (the kernel may have dropped the pages that failed, so
//                 a second sync can succeed while the data is lost).
//
// Every call through the table is counted: the table carries only the
// update program's file work (the configuration store and the message log
// go through the host layer's own table), so a run on a fixed tree makes
// the same number of calls of each kind every time. Calls from several
// threads are counted in the order they reach the table.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "fs/kernel.h"
#include "test_kernels.h"

namespace ksntest {
namespace {

using ksnfs::KernelCalls;

// The table's calls, by name, in one order: a kind is its index here.
constexpr std::array<const char*, 25> kKindNames = {
    "openat", "openat2", "close",     "read",      "pread",    "write",   "pwrite", "copyFileRange",
    "ftruncate", "fstat", "fstatat",  "fstatvfs",  "fsync",    "fdatasync", "syncfs", "renameat2",
    "linkat",  "unlinkat", "mkdirat", "fchmod",    "futimens", "fcntl",   "flock",  "getdents",
    "syncFileRange"};

constexpr std::size_t kindNamed(std::string_view name) {
  for (std::size_t k = 0; k < kKindNames.size(); ++k) {
    if (name == kKindNames[k]) return k;
  }
  return kKindNames.size();
}

constexpr std::size_t kClose = kindNamed("close");
constexpr std::size_t kWrite = kindNamed("write");
constexpr std::size_t kPwrite = kindNamed("pwrite");

constexpr bool isSync(std::size_t kind) {
  return kind == kindNamed("fsync") || kind == kindNamed("fdatasync") || kind == kindNamed("syncfs");
}

// The kind `change` stands for, counted apart after the table's own kinds.
constexpr std::size_t kChange = kKindNames.size();

constexpr bool isChange(std::size_t kind) {
  for (const char* name : {"write", "pwrite", "copyFileRange", "ftruncate", "fsync", "fdatasync", "syncfs",
                           "renameat2", "linkat", "unlinkat", "mkdirat", "fchmod", "futimens"}) {
    if (kind == kindNamed(name)) return true;
  }
  return false;
}

const char* kindName(std::size_t kind) { return kind == kChange ? "change" : kKindNames[kind]; }

// What a fault makes of its call: an errno, or a short write (0).
struct Fault {
  std::size_t kind;
  long call;
  bool onward;  // and every later call of the kind
  int error;
};

const char* faultName(int error) {
  switch (error) {
    case 0: return "short";
    case ENOSPC: return "ENOSPC";
    case EIO: return "EIO";
    case EROFS: return "EROFS";
    case EINTR: return "EINTR";
  }
  return "?";
}

bool faultNamed(std::string_view name, int* error) {
  for (int e : {0, ENOSPC, EIO, EROFS, EINTR}) {
    if (name == faultName(e)) {
      *error = e;
      return true;
    }
  }
  return false;
}

// What the calls of a process met: the faults still to come, the counts,
// and the descriptors whose sync failed with EIO.
class FaultPlan {
 public:
  // The fault for this call of `kind` on `fd` (-1 for a call on no
  // descriptor); true with `*error` set when there is one.
  bool next(std::size_t kind, int fd, const char* name, int* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    const long call = ++calls_[kind];
    const long change = isChange(kind) ? ++calls_[kChange] : 0;
    if (isSync(kind) && failedSyncs_.count(fd) != 0) {
      resynced_.push_back(std::string(kKindNames[kind]) + "\t" + std::to_string(fd));
    }
    if (kind == kClose) failedSyncs_.erase(fd);
    for (const Fault& fault : faults_) {
      const long counted = fault.kind == kChange ? change : (fault.kind == kind ? call : 0);
      if (counted == 0 || (fault.onward ? counted < fault.call : counted != fault.call)) continue;
      if (fault.error == 0 && kind != kWrite && kind != kPwrite) continue;  // only a write is cut short
      injected_.push_back(std::string(kindName(fault.kind)) + "\t" + std::to_string(counted) + "\t" +
                          faultName(fault.error) + "\t" + kKindNames[kind] + "\t" + (name != nullptr ? name : ""));
      if (isSync(kind) && fault.error == EIO) failedSyncs_.insert(fd);
      *error = fault.error;
      return true;
    }
    return false;
  }

  void add(const Fault& fault) { faults_.push_back(fault); }
  void countTo(std::string file) { countFile_ = std::move(file); }
  bool counting() const { return !countFile_.empty(); }

  void writeCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (countFile_.empty()) return;
    std::string text;
    for (std::size_t k = 0; k <= kChange; ++k) {
      if (calls_[k] > 0) text += std::string(kindName(k)) + "\t" + std::to_string(calls_[k]) + "\n";
    }
    for (const std::string& line : injected_) text += "injected\t" + line + "\n";
    for (const std::string& line : resynced_) text += "resynced\t" + line + "\n";
    if (FILE* out = std::fopen(countFile_.c_str(), "w")) {
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    }
  }

  KernelCalls passOn{};  // the table the faulty calls hand the others to

 private:
  std::mutex mutex_;
  std::vector<Fault> faults_;
  std::array<long, kKindNames.size() + 1> calls_{};
  std::set<int> failedSyncs_;
  std::vector<std::string> injected_;
  std::vector<std::string> resynced_;
  std::string countFile_;
};

FaultPlan& plan() {
  static FaultPlan* thePlan = new FaultPlan;  // lives until the process ends, atexit included
  return *thePlan;
}

// The faulty version of the table's call `Member`, of kind `Kind`.
template <std::size_t Kind, auto Member>
struct Faulty;

template <std::size_t Kind, typename R, typename... Args, R (*KernelCalls::*Member)(Args...)>
struct Faulty<Kind, Member> {
  static R call(Args... args) {
    std::tuple<Args...> given(args...);
    using Given = std::tuple<Args...>;
    int fd = -1;
    const char* name = nullptr;
    if constexpr (std::is_same_v<std::tuple_element_t<0, Given>, int>) fd = std::get<0>(given);
    if constexpr (sizeof...(Args) > 1) {
      if constexpr (std::is_same_v<std::tuple_element_t<1, Given>, const char*>) name = std::get<1>(given);
    }
    int error = 0;
    const auto real = plan().passOn.*Member;
    if (!plan().next(Kind, fd, name, &error)) return std::apply(real, given);
    if (error == 0) {
      if constexpr (Kind == kWrite || Kind == kPwrite) {
        std::size_t& size = std::get<2>(given);
        if (size > 1) size /= 2;
      }
      return std::apply(real, given);
    }
    if constexpr (Kind == kClose) std::apply(real, given);
    errno = error;
    return static_cast<R>(-1);
  }
};

template <std::size_t... Kinds>
void installAll(KernelCalls* table, std::index_sequence<Kinds...>) {
  constexpr auto members = std::make_tuple(
      &KernelCalls::openat, &KernelCalls::openat2, &KernelCalls::close, &KernelCalls::read,
      &KernelCalls::pread, &KernelCalls::write, &KernelCalls::pwrite, &KernelCalls::copyFileRange,
      &KernelCalls::ftruncate, &KernelCalls::fstat, &KernelCalls::fstatat, &KernelCalls::fstatvfs,
      &KernelCalls::fsync, &KernelCalls::fdatasync, &KernelCalls::syncfs, &KernelCalls::renameat2,
      &KernelCalls::linkat, &KernelCalls::unlinkat, &KernelCalls::mkdirat, &KernelCalls::fchmod,
      &KernelCalls::futimens, &KernelCalls::fcntl, &KernelCalls::flock, &KernelCalls::getdents,
      &KernelCalls::syncFileRange);
  static_assert(std::tuple_size_v<decltype(members)> == kKindNames.size());
  ((table->*std::get<Kinds>(members) = &Faulty<Kinds, std::get<Kinds>(members)>::call), ...);
}

// Reads one item of a list of faults into the plan; false when it is not one.
bool addItem(std::string_view item) {
  const std::size_t first = item.find(':');
  if (first == item.npos) return false;
  const std::string_view head = item.substr(0, first);
  const std::string_view rest = item.substr(first + 1);
  if (head == "count") {
    if (rest.empty()) return false;
    plan().countTo(std::string(rest));
    return true;
  }
  const std::size_t second = rest.find(':');
  const bool anyChange = head == "change";
  const std::size_t kind = anyChange ? kChange : kindNamed(head);
  if ((!anyChange && kind == kKindNames.size()) || second == rest.npos) return false;
  std::string number(rest.substr(0, second));
  const bool onward = !number.empty() && number.back() == '+';
  if (onward) number.pop_back();
  char* end = nullptr;
  const long call = std::strtol(number.c_str(), &end, 10);
  int error = 0;
  if (number.empty() || *end != '\0' || call < 1 || !faultNamed(rest.substr(second + 1), &error)) return false;
  // Only a write can be cut short.
  if (error == 0 && kind != kWrite && kind != kPwrite && kind != kChange) return false;
  plan().add({kind, call, onward, error});
  return true;
}

}  // namespace

bool failKernelCalls(const std::string& faults) {
  for (std::size_t start = 0; start <= faults.size();) {
    std::size_t comma = faults.find(',', start);
    if (comma == std::string::npos) comma = faults.size();
    if (!addItem(std::string_view(faults).substr(start, comma - start))) return false;
    start = comma + 1;
  }
  // For the rest of the process: the table is never put back, so a call at
  // exit still goes through it.
  static ksnfs::KernelOverride* override = nullptr;
  if (override == nullptr) {
    override = new ksnfs::KernelOverride;
    plan().passOn = override->saved();
    installAll(&override->calls(), std::make_index_sequence<kKindNames.size()>{});
    std::atexit([] { plan().writeCounts(); });
  }
  return true;
}

}  // namespace ksntest
