// A peer program for the C interface's process tests: it links the shared
// libksnup.so, so it has the real lock section, and runs one request per
// line from standard input, answering each with one line. Fields are
// separated by tabs, so texts may hold spaces and backslashes.
//
// Requests:
//   create D S T          -> code handle
//   open N | find S T N   -> code handle
//   free H | delete H     -> code
//   get P H               -> code<TAB>text   (P: description source target callback)
//   set P H TEXT          -> code
//   attributes H          -> code word      | setattributes H WORD -> code
//   add H NAME | remove H NAME -> code
//   acquire               -> 1 or 0         | freelock -> code
//   holder                -> code<TAB>text  | exe -> this program's path
//   show N                -> the stored values of entry number N, past the C interface:
//                            status, description, source, target, time, attributes word,
//                            callback library, then the package files
//   race THREADS COUNT TAG GOFILE -> ok CREATED (threads create entries "TAG-t-i"
//                            once GOFILE exists)
//   churn TAG             -> started, then creates and deletes until it is killed
// With arguments, the program runs the one request they form and ends.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"

namespace {

uint32_t number(const std::string& text) {
  return static_cast<uint32_t>(std::stoul(text, nullptr, 0));
}

using Getter = uint32_t (*)(uint32_t, char*, uint32_t, uint32_t*);
using Setter = uint32_t (*)(uint32_t, const char*);

bool property(const std::string& name, Getter* get, Setter* set) {
  if (name == "description")
    *get = ksnUP_GetDescription, *set = ksnUP_SetDescription;
  else if (name == "source")
    *get = ksnUP_GetSourcePath, *set = ksnUP_SetSourcePath;
  else if (name == "target")
    *get = ksnUP_GetTargetPath, *set = ksnUP_SetTargetPath;
  else if (name == "callback")
    *get = ksnUP_GetCallbackDLL, *set = ksnUP_SetCallbackDLL;
  else
    return false;
  return true;
}

std::string show(int32_t entry) {
  PiUpKeyword store(1);
  std::string line = store.readStatus(entry).text + "\t" + store.readDescription(entry).text +
                     "\t" + store.readSource(entry).text + "\t" + store.readTarget(entry).text +
                     "\t" + store.readTime(entry).text + "\t" +
                     std::to_string(store.readAttributes(entry)) + "\t" +
                     store.readCallbackDLL(entry).text;
  for (int32_t position = 1; position <= 99; ++position) {
    ConfigString name = store.readPackageFile(position, entry);
    if (name == notFoundText) break;
    line += "\t" + name.text;
  }
  return line;
}

std::string race(int threads, int count, const std::string& tag, const std::string& goFile) {
  std::atomic<int> created{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (access(goFile.c_str(), F_OK) != 0) std::this_thread::yield();
      for (int i = 0; i < count; ++i) {
        std::string description = tag + "-" + std::to_string(t) + "-" + std::to_string(i);
        uint32_t handle = 0;
        if (ksnUP_CreateUpdateEntry(description.c_str(), "S:\\race", "C:\\race", &handle) ==
            UPRC_OK) {
          ++created;
          ksnUP_FreeEntryHandle(handle);
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return "ok " + std::to_string(created.load());
}

[[noreturn]] void churn(const std::string& tag) {
  std::cout << "started" << std::endl;
  for (unsigned long i = 0;; ++i) {
    std::string n = std::to_string(i);
    uint32_t handle = 0;
    if (ksnUP_CreateUpdateEntry((tag + "-" + n).c_str(), ("src-" + n).c_str(), ("tgt-" + n).c_str(),
                                &handle) != UPRC_OK)
      std::_Exit(3);
    ksnUP_AddPackageFile(handle, ("pkg-" + n).c_str());
    if (i % 3 != 0)
      ksnUP_DeleteEntry(handle);
    else
      ksnUP_FreeEntryHandle(handle);
    if (i % 3 == 0 && i > 0) {
      // Keep a few entries alive, and delete an older one through a new handle.
      uint32_t old = 0;
      if (ksnUP_GetEntryHandle(1, &old) == UPRC_OK) ksnUP_DeleteEntry(old);
    }
  }
}

std::string run(const std::vector<std::string>& a) {
  if (a.empty()) return "bad request";
  const std::string& verb = a[0];
  uint32_t handle = 0;
  char buffer[1024];
  uint32_t required = 0;
  Getter get = nullptr;
  Setter set = nullptr;
  if (verb == "create" && a.size() == 4) {
    uint32_t code = ksnUP_CreateUpdateEntry(a[1].c_str(), a[2].c_str(), a[3].c_str(), &handle);
    return std::to_string(code) + " " + std::to_string(handle);
  }
  if (verb == "open" && a.size() == 2) {
    uint32_t code = ksnUP_GetEntryHandle(number(a[1]), &handle);
    return std::to_string(code) + " " + std::to_string(handle);
  }
  if (verb == "find" && a.size() == 4) {
    const uint32_t start = number(a[3]);
    uint32_t code = ksnUP_FindEntry(a[1].c_str(), a[2].c_str(), &start, &handle);
    return std::to_string(code) + " " + std::to_string(handle);
  }
  if (verb == "free" && a.size() == 2) return std::to_string(ksnUP_FreeEntryHandle(number(a[1])));
  if (verb == "delete" && a.size() == 2) return std::to_string(ksnUP_DeleteEntry(number(a[1])));
  if (verb == "get" && a.size() == 3 && property(a[1], &get, &set)) {
    uint32_t code = get(number(a[2]), buffer, sizeof buffer, &required);
    return std::to_string(code) + "\t" + (code == UPRC_OK ? buffer : "");
  }
  if (verb == "set" && a.size() == 4 && property(a[1], &get, &set))
    return std::to_string(set(number(a[2]), a[3].c_str()));
  if (verb == "attributes" && a.size() == 2) {
    uint32_t word = 0;
    uint32_t code = ksnUP_GetEntryAttributes(number(a[1]), &word);
    return std::to_string(code) + " " + std::to_string(word);
  }
  if (verb == "setattributes" && a.size() == 3)
    return std::to_string(ksnUP_SetEntryAttributes(number(a[1]), number(a[2])));
  if (verb == "add" && a.size() == 3)
    return std::to_string(ksnUP_AddPackageFile(number(a[1]), a[2].c_str()));
  if (verb == "remove" && a.size() == 3)
    return std::to_string(ksnUP_RemovePackageFile(number(a[1]), a[2].c_str()));
  if (verb == "acquire") return std::to_string(ksnUP_AcquireLock());
  if (verb == "freelock") return std::to_string(ksnUP_FreeLock());
  if (verb == "holder") {
    uint32_t code = ksnUP_GetLockHolderName(buffer, sizeof buffer, &required);
    return std::to_string(code) + "\t" + buffer;
  }
  if (verb == "exe") {
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  if (verb == "show" && a.size() == 2) return show(static_cast<int32_t>(number(a[1])));
  if (verb == "race" && a.size() == 5)
    return race(static_cast<int>(number(a[1])), static_cast<int>(number(a[2])), a[3], a[4]);
  if (verb == "churn" && a.size() == 2) churn(a[1]);
  return "bad request";
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::cout << run(std::vector<std::string>(argv + 1, argv + argc)) << std::endl;
    return 0;
  }
  for (std::string line; std::getline(std::cin, line);)
    std::cout << run(splitTabs(line)) << std::endl;
  return 0;
}
