// entry_peer: a second process on the same store, for the tests of update
// entry records that cross processes.
//
// It reads one command per line from standard input, fields separated by
// tabs, and answers each with one line:
//   save  ENTRY STATUS DESCRIPTION SOURCE TARGET TIME CALLBACK ATTRIBUTES
//         -> saveAll's result (ATTRIBUTES in hex sets the five in-memory flags)
//   load  ENTRY -> the same fields as loaded, attributes in hex
//   add   ENTRY NAME -> addPackageFile's result
//   remove ENTRY NAME -> removePackageFile's result
//   packages ENTRY -> the names from position 1 to the first empty one
//   reset ENTRY -> "done"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ksnup/update_entry.h"

namespace {

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) out.push_back(field);
  if (!line.empty() && line.back() == '\t') out.emplace_back();
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\t" : "") + parts[i];
  return out;
}

std::string hex(uint32_t word) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", word);
  return text;
}

std::string run(PiUpEntry& entry, const std::vector<std::string>& f) {
  if (f.size() < 2) return "bad command";
  const std::string& verb = f[0];
  const int32_t number = static_cast<int32_t>(std::strtol(f[1].c_str(), nullptr, 10));
  if (verb == "save" && f.size() == 9) {
    entry.setStatus(ConfigString(f[2]));
    entry.setDescription(ConfigString(f[3]));
    entry.setSource(ConfigString(f[4]));
    entry.setTarget(ConfigString(f[5]));
    entry.setTime(ConfigString(f[6]));
    entry.setCallbackDLL(ConfigString(f[7]));
    const uint32_t word = static_cast<uint32_t>(std::strtoul(f[8].c_str(), nullptr, 16));
    entry.setFileDriven((word & 0x1) != 0);
    entry.setPkgDriven((word & 0x4) != 0);
    entry.setSubDirectory((word & 0x8) != 0);
    entry.setOnePass((word & 0x10) != 0);
    entry.setBacklevel((word & 0x100) != 0);
    return std::to_string(entry.saveAll(number));
  }
  if (verb == "load") {
    entry.loadAll(number);
    const uint32_t word = (entry.getFileDriven() ? 0x1u : 0) | (entry.getPkgDriven() ? 0x4u : 0) |
                          (entry.getSubDirectory() ? 0x8u : 0) | (entry.getOnePass() ? 0x10u : 0) |
                          (entry.getBacklevel() ? 0x100u : 0);
    return join({entry.getStatus().text, entry.getDescription().text, entry.getSource().text,
                 entry.getTarget().text, entry.getTime().text, entry.getCallbackDLL().text,
                 hex(word)});
  }
  if (verb == "add" && f.size() == 3) {
    return std::to_string(entry.addPackageFile(f[2].c_str(), number));
  }
  if (verb == "remove" && f.size() == 3) {
    return std::to_string(entry.removePackageFile(f[2].c_str(), number));
  }
  if (verb == "packages") {
    std::vector<std::string> names;
    for (int32_t p = 1; p <= 99; ++p) {
      ConfigString name = entry.readPackageFile(p, number);
      if (name == notFoundText) break;
      names.push_back(name.text);
    }
    return join(names);
  }
  if (verb == "reset") {
    entry.resetEntry(number);
    return "done";
  }
  return "bad command";
}

}  // namespace

int main() {
  PiUpEntry entry;
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << run(entry, fields(line)) << '\n' << std::flush;
  }
  return 0;
}
