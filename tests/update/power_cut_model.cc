// The trees a power cut may leave of a recorded run (power_cut_model.h).
#include "update/power_cut_model.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/test_env.h"

namespace ksntest {
namespace {

// Models the folders under some roots as a table of nodes, replays recorded changes on it and
// works out which trees could remain if power failed partway. The constructor reads the starting
// tree from disk, so it must run before the recorded changes are made; readRecord then turns the
// record into a list of changes on node indexes. For a prefix of that list, statesAfter finds the
// changes no flush has made durable, replays the prefix with various sets of them left out and
// drops duplicate trees by their key. materialise writes one such state back over the roots. In
// the functions here, kOutside serves as "no node" and, in statesAfter, as "no choice".
constexpr std::size_t kOutside = static_cast<std::size_t>(-1);

// Splits at the tabs first and decodes %XX afterwards, so an encoded tab stays inside its field:
// "a%09b", a tab and "c" give two fields, not three. An empty line gives one empty field, so the
// first field is there to read.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (true) {
    const std::size_t tab = line.find('\t', pos);
    std::string field = line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
    std::string plain;
    for (std::size_t i = 0; i < field.size(); ++i) {
      // A percent sign without two characters after it is kept as it stands.
      if (field[i] == '%' && i + 2 < field.size()) {
        plain += static_cast<char>(std::strtol(field.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        plain += field[i];
      }
    }
    fields.push_back(std::move(plain));
    if (tab == std::string::npos) return fields;
    pos = tab + 1;
  }
}

// Two hex digits make one byte, so "6869" becomes "hi"; an odd last digit is dropped.
std::string unhex(const std::string& text) {
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::strtol(text.substr(2 * i, 2).c_str(), nullptr, 16));
  }
  return out;
}

uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

// These changes live in a folder's list of names, so it takes a flush of the folder to keep them.
// Flushes belong to neither this group nor the next and so can't be lost.
bool isNameChange(ChangeKind kind) {
  return kind == ChangeKind::Create || kind == ChangeKind::Mkdir || kind == ChangeKind::Rename ||
         kind == ChangeKind::Link || kind == ChangeKind::Unlink || kind == ChangeKind::Rmdir;
}

bool isFileChange(ChangeKind kind) {
  return kind == ChangeKind::Write || kind == ChangeKind::Truncate || kind == ChangeKind::Chmod ||
         kind == ChangeKind::Utimes;
}

// The folder whose flush keeps a change of names.
std::size_t folderOfName(const Change& c) {
  // A rename counts as kept once the folder it moved into is flushed; flushing only the folder it
  // left is not enough.
  return c.kind == ChangeKind::Rename || c.kind == ChangeKind::Link ? c.toFolder : c.folder;
}

// Whether a later change among the first `prefix` makes change `i` durable.
bool covered(const std::vector<Change>& changes, std::size_t i, std::size_t prefix) {
  const Change& c = changes[i];
  // The search stops at the prefix, because a flush after the cut never happened.
  for (std::size_t j = i + 1; j < prefix; ++j) {
    const Change& later = changes[j];
    if (later.kind == ChangeKind::Syncfs) return true;
    if (later.kind != ChangeKind::Fsync && later.kind != ChangeKind::Fdatasync) continue;
    // Flushing a file does not keep its name: after create and fsync of the file alone, the name
    // can still be lost.
    if (isNameChange(c.kind) && later.node == folderOfName(c)) return true;
    // fsync keeps all changes of the file, but fdatasync only writes and truncations, so a chmod
    // or utimes before an fdatasync stays open to loss.
    if (isFileChange(c.kind) && later.node == c.node &&
        (later.kind == ChangeKind::Fsync || c.kind == ChangeKind::Write || c.kind == ChangeKind::Truncate)) {
      return true;
    }
  }
  return false;
}

// Must cope with earlier changes having been left out, so it checks what a name points to before
// removing it. Nodes stay in the table when their last name goes; they are merely no longer
// reached from a root.
void apply(const Change& c, std::vector<ModelNode>* nodes) {
  ModelNode& n = (*nodes)[c.node];
  switch (c.kind) {
    case ChangeKind::Create:
    case ChangeKind::Mkdir:
      n = ModelNode();
      n.folder = c.kind == ChangeKind::Mkdir;
      n.mode = c.mode;
      // Folder times are held as 0 throughout, so they never make two trees differ.
      n.modified = n.folder ? 0 : c.modified;
      (*nodes)[c.folder].names[c.name] = c.node;
      break;
    case ChangeKind::Write:
      // A write past the end fills the gap with zero bytes: 3 bytes of content and 2 bytes written
      // at offset 5 give a size of 7. The size is never reduced here.
      if (n.content.size() < static_cast<std::size_t>(c.offset) + c.bytes.size()) {
        n.content.resize(static_cast<std::size_t>(c.offset) + c.bytes.size());
      }
      n.content.replace(static_cast<std::size_t>(c.offset), c.bytes.size(), c.bytes);
      n.modified = c.modified;
      break;
    case ChangeKind::Truncate:
      n.content.resize(static_cast<std::size_t>(c.offset));
      n.modified = c.modified;
      break;
    case ChangeKind::Chmod: n.mode = c.mode; break;
    case ChangeKind::Utimes: n.modified = c.modified; break;
    case ChangeKind::Rename: {
      auto& from = (*nodes)[c.folder].names;
      if (auto at = from.find(c.name); at != from.end() && at->second == c.node) from.erase(at);
      (*nodes)[c.toFolder].names[c.toName] = c.node;
      break;
    }
    case ChangeKind::Link: (*nodes)[c.toFolder].names[c.toName] = c.node; break;
    case ChangeKind::Unlink:
    case ChangeKind::Rmdir: {
      auto& in = (*nodes)[c.folder].names;
      // The name may point to another file if an earlier change was lost. Say B was renamed onto
      // the name of A and then unlinked: with the rename lost, the name still means A, and A must
      // stay.
      if (auto at = in.find(c.name); at != in.end() && at->second == c.node) in.erase(at);
      break;
    }
    default: break;  // flushes change no tree
  }
}

}  // namespace

PowerCutModel::PowerCutModel(std::vector<std::string> roots) : roots_(std::move(roots)) {
  for (const std::string& root : roots_) {
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      ADD_FAILURE() << "the root " << root << " is not a folder";
      continue;
    }
    // The index is taken before the push, so it is the position of the new node. The root is
    // entered in the maps before its contents are read.
    const std::size_t node = start_.size();
    start_.push_back(ModelNode{true, {}, st.st_mode & 07777, 0, {}});
    inodes_[st.st_ino] = node;
    pathsNow_[root] = node;
    rootNodes_.push_back(node);
    addNodes(root, node);
  }
}

// The files and folders below `path`, the folder `node`.
void PowerCutModel::addNodes(const std::string& path, std::size_t node) {
  for (const auto& item : std::filesystem::directory_iterator(path)) {
    const std::string child = item.path().string();
    struct stat st;
    if (lstat(child.c_str(), &st) != 0) continue;
    std::size_t at;
    // Files are told apart by inode number alone, which requires the roots to lie on one file
    // system.
    if (auto known = inodes_.find(st.st_ino); known != inodes_.end()) {
      at = known->second;  // a second link to a file seen already
    } else {
      at = start_.size();
      ModelNode n;
      n.folder = S_ISDIR(st.st_mode);
      n.mode = st.st_mode & 07777;
      if (!n.folder) {
        n.content = readFile(child);
        // Seconds and nanoseconds are joined into one count, so 1690000000 s and 5 ns become
        // 1690000000000000005; materialise splits it again.
        n.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
      }
      start_.push_back(std::move(n));
      inodes_[st.st_ino] = at;
      if (S_ISDIR(st.st_mode)) addNodes(child, at);
    }
    // The folder is looked up by index again, because the recursion may have grown start_ and
    // moved its nodes.
    start_[node].names[item.path().filename().string()] = at;
    pathsNow_[child] = at;
  }
}

// Adds an empty node that no name reaches yet, so the starting tree is unchanged. If the file
// system reuses an inode number, the number now means the new node, while earlier changes keep the
// index of the old one.
std::size_t PowerCutModel::newNode(uint64_t inode, bool folder) {
  const std::size_t node = start_.size();
  ModelNode n;
  n.folder = folder;
  start_.push_back(n);  // what it holds comes with the change that makes it
  inodes_[inode] = node;
  return node;
}

// The folder node of a recorded folder; a folder made outside the table is
// taken as made now, below the folder its path names. kOutside for a folder
// outside the roots.
std::size_t PowerCutModel::folderAt(uint64_t inode, const std::string& path) {
  if (auto known = inodes_.find(inode); known != inodes_.end() && start_[known->second].folder) {
    return known->second;
  }
  bool below = false;
  // The slash added to the root keeps /t/ab from counting as below /t/a.
  for (const std::string& root : roots_) below = below || path.rfind(root + "/", 0) == 0;
  if (!below) return kOutside;
  if (auto named = pathsNow_.find(path); named != pathsNow_.end() && start_[named->second].folder) {
    return named->second;
  }
  const std::size_t slash = path.rfind('/');
  struct stat parentSt {};
  const std::string parentPath = path.substr(0, slash);
  const uint64_t parentInode = stat(parentPath.c_str(), &parentSt) == 0 ? parentSt.st_ino : 0;
  // Climbs until it meets a known folder. For unknown a/b below a root, the mkdir of a is added
  // first and that of b second, both ahead of the change that asked for the folder.
  const std::size_t parent = folderAt(parentInode, parentPath);
  if (parent == kOutside) return kOutside;
  struct stat st {};
  // The mode is read from disk as it is now; if the folder is already gone, 0755 is assumed.
  const uint32_t mode = stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0755;
  const std::size_t node = newNode(inode, true);
  Change made;
  made.kind = ChangeKind::Mkdir;
  made.node = node;
  made.folder = parent;
  made.name = path.substr(slash + 1);
  made.mode = mode;
  made.shown = "mkdir (outside the table) " + path;
  // The added mkdir is an ordinary name change, so statesAfter can lose it too unless a flush
  // covers it.
  changes_.push_back(made);
  pathsNow_[path] = node;
  return node;
}

// Stops at the first line it can't take, returning false with the reason in problem; changes read
// before it remain in changes_. Changes outside the roots are skipped without an error. Nodes are
// looked up as the lines are read, so the lines must be in the order the changes happened.
bool PowerCutModel::readRecord(const std::string& text, std::string* problem) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> f = fieldsOf(line);
    const std::string& kind = f[0];
    // Each branch that reads further fields calls this first, since they index f without another
    // check.
    auto want = [&](std::size_t count) {
      if (f.size() == count) return true;
      *problem = "a record line has " + std::to_string(f.size()) + " fields: " + line;
      return false;
    };
    // The node a change of data or a flush is about; kOutside when the run
    // changed a file the model does not hold.
    auto known = [&](const std::string& inode) {
      auto at = inodes_.find(number(inode));
      return at == inodes_.end() ? kOutside : at->second;
    };
    Change c;
    // A write carries its data as hex, so the text kept for descriptions is cut at 160 characters.
    c.shown = line.substr(0, 160);
    if (kind == "create" || kind == "mkdir") {
      if (!want(kind == "create" ? 7 : 6)) return false;
      c.kind = kind == "create" ? ChangeKind::Create : ChangeKind::Mkdir;
      c.folder = folderAt(number(f[2]), f[3]);
      if (c.folder == kOutside) continue;
      // Made only once the folder is known to be inside, so files created elsewhere get no node
      // and their later writes are skipped as well.
      c.node = newNode(number(f[1]), c.kind == ChangeKind::Mkdir);
      c.name = f[4];
      c.mode = static_cast<uint32_t>(number(f[5]));
      if (c.kind == ChangeKind::Create) c.modified = std::strtoll(f[6].c_str(), nullptr, 10);
      pathsNow_[f[3] + "/" + c.name] = c.node;
    } else if (kind == "write" || kind == "truncate") {
      if (!want(kind == "write" ? 6 : 5)) return false;
      c.kind = kind == "write" ? ChangeKind::Write : ChangeKind::Truncate;
      if ((c.node = known(f[1])) == kOutside) continue;
      c.offset = std::strtoll(f[3].c_str(), nullptr, 10);
      if (c.kind == ChangeKind::Write) c.bytes = unhex(f[4]);
      // The time is the last field for both kinds, f[5] for a write and f[4] for a truncation.
      c.modified = std::strtoll(f.back().c_str(), nullptr, 10);
    } else if (kind == "chmod" || kind == "utimes") {
      if (!want(4)) return false;
      if ((c.node = known(f[1])) == kOutside) continue;
      c.kind = kind == "chmod" ? ChangeKind::Chmod : ChangeKind::Utimes;
      if (c.kind == ChangeKind::Chmod) c.mode = static_cast<uint32_t>(number(f[3]));
      else c.modified = std::strtoll(f[3].c_str(), nullptr, 10);
    } else if (kind == "fsync" || kind == "fdatasync") {
      if (!want(3)) return false;
      if ((c.node = known(f[1])) == kOutside) continue;
      c.kind = kind == "fsync" ? ChangeKind::Fsync : ChangeKind::Fdatasync;
    } else if (kind == "syncfs") {
      // Needs no node, since covered() lets it keep each change before it.
      c.kind = ChangeKind::Syncfs;
    } else if (kind == "rename" || kind == "link" || kind == "unlink" || kind == "rmdir") {
      const bool rename = kind == "rename";
      if (!want(rename ? 9 : 5)) return false;
      c.kind = rename ? ChangeKind::Rename
               : kind == "link" ? ChangeKind::Link
               : kind == "unlink" ? ChangeKind::Unlink : ChangeKind::Rmdir;
      // For a link this is the folder that receives the new name, so it becomes toFolder below;
      // for the other kinds it is the folder losing the name.
      const std::size_t first = folderAt(number(f[2]), f[3]);
      if (rename) {
        c.folder = first;
        c.name = f[4];
        c.toFolder = folderAt(number(f[5]), f[6]);
        c.toName = f[7];
        // A rename that may not replace ran because nothing stood in its
        // way: in the model it is any other rename.
        if (number(f[8]) != 0 && number(f[8]) != RENAME_NOREPLACE) {
          *problem = "a rename with flags the model does not know: " + line;
          return false;
        }
      } else if (c.kind == ChangeKind::Link) {
        c.toFolder = first;
        c.toName = f[4];
      } else {
        c.folder = first;
        c.name = f[4];
      }
      const bool outside = (c.kind != ChangeKind::Link && c.folder == kOutside) ||
                           ((rename || c.kind == ChangeKind::Link) && c.toFolder == kOutside);
      c.node = known(f[1]);
      // A change with an end outside and an unknown file is passed over. A known file with an end
      // outside, or an unknown file with its ends inside, can't be modelled and stops the reading.
      if (outside && c.node == kOutside) continue;
      if (outside || c.node == kOutside) {
        *problem = "a change reaches across the roots, or is of a file the model lacks: " + line;
        return false;
      }
      // Keeps the path map in step with the names, because folderAt falls back on it when it
      // doesn't know an inode.
      if (rename) {
        pathsNow_.erase(f[3] + "/" + c.name);
        pathsNow_[f[6] + "/" + c.toName] = c.node;
      } else if (c.kind == ChangeKind::Link) {
        pathsNow_[f[3] + "/" + c.toName] = c.node;
      } else {
        pathsNow_.erase(f[3] + "/" + c.name);
      }
    } else {
      *problem = "an unknown record line: " + line;
      return false;
    }
    changes_.push_back(std::move(c));
  }
  return true;
}

// Example: creating f and writing it twice with no flush gives two choices, the name and the
// writes together, hence four lost sets. With the name lost, f is unreachable whether or not the
// writes survive, so at most three states come back. The prefix may not exceed the number of
// changes read.
std::vector<PowerCutModel::State> PowerCutModel::statesAfter(std::size_t prefix, std::size_t allSubsetsUpTo,
                                                             std::size_t* enumerated) const {
  // The choices a cut leaves open: each name change on its own, and each
  // file's changes since its last flush together.
  std::vector<std::size_t> choiceOf(prefix, kOutside);
  std::vector<std::string> choiceShown;
  std::map<std::size_t, std::size_t> fileChoice;  // node -> choice
  for (std::size_t i = 0; i < prefix; ++i) {
    const Change& c = changes_[i];
    // Flushes and covered changes keep kOutside in choiceOf, which means they are applied in every
    // state.
    if (!(isNameChange(c.kind) || isFileChange(c.kind)) || covered(changes_, i, prefix)) continue;
    if (isNameChange(c.kind)) {
      choiceOf[i] = choiceShown.size();
      choiceShown.push_back(c.shown);
    } else {
      // The first open change of a file claims the next choice number; emplace leaves an existing
      // entry alone, so later ones join it.
      auto [at, added] = fileChoice.emplace(c.node, choiceShown.size());
      if (added) choiceShown.push_back("the unflushed changes of " + c.shown);
      choiceOf[i] = at->second;
    }
  }
  const std::size_t n = choiceShown.size();
  std::vector<std::vector<bool>> lostSets;
  // All 2^n sets are tried for small n, so the limit must stay below 64 for the shift to be valid.
  // Above the limit, 2 + 2n sets are taken: for n = 10 that is 22 instead of 1024.
  if (n <= allSubsetsUpTo) {
    for (uint64_t mask = 0; mask < (uint64_t{1} << n); ++mask) {
      std::vector<bool> lost(n);
      for (std::size_t b = 0; b < n; ++b) lost[b] = ((mask >> b) & 1) != 0;
      lostSets.push_back(std::move(lost));
    }
  } else {
    lostSets.push_back(std::vector<bool>(n, false));
    lostSets.push_back(std::vector<bool>(n, true));
    for (std::size_t b = 0; b < n; ++b) {
      std::vector<bool> alone(n, false);
      alone[b] = true;
      lostSets.push_back(alone);
      // The set with only b lost turns into the set with only b kept.
      alone.flip();
      lostSets.push_back(alone);
    }
  }
  *enumerated = lostSets.size();
  std::vector<State> states;
  std::set<std::string> seen;
  for (const std::vector<bool>& lost : lostSets) {
    State state;
    // Each state begins with a fresh copy of the starting tree, and the surviving changes are
    // applied in recorded order.
    state.nodes = start_;
    for (std::size_t i = 0; i < prefix; ++i) {
      if (choiceOf[i] == kOutside || !lost[choiceOf[i]]) apply(changes_[i], &state.nodes);
    }
    state.key = keyOf(state.nodes);
    // The first lost set to give a tree supplies its description. The enumerated count was taken
    // earlier and includes the duplicates dropped here.
    if (!seen.insert(state.key).second) continue;
    state.description = "cut after " + std::to_string(prefix) + " of " + std::to_string(changes_.size()) +
                        " changes";
    if (prefix > 0) state.description += " (the last: " + changes_[prefix - 1].shown + ")";
    for (std::size_t b = 0; b < n; ++b) {
      if (lost[b]) state.description += "\n  lost: " + choiceShown[b];
    }
    states.push_back(std::move(state));
  }
  return states;
}

// Walks from the roots, so nodes without a name don't count. Nodes are numbered in the order met,
// not by table index, so two files with equal contents under the same names give the same key,
// while two links to one file differ from two separate copies.
std::string PowerCutModel::keyOf(const std::vector<ModelNode>& nodes) const {
  std::string key;
  std::map<std::size_t, std::size_t> order;  // node -> when the walk first met it
  auto walk = [&](auto& self, std::size_t node, const std::string& path) -> void {
    const ModelNode& n = nodes[node];
    auto [at, first] = order.emplace(node, order.size());
    key += path + '\0' + std::to_string(at->second) + ' ';
    if (!first) return;  // a second link: the same file
    // The size stands before the content, so bytes inside a file can't be mistaken for the next
    // entry.
    key += (n.folder ? "d " : "f ") + std::to_string(n.mode) + ' ' + std::to_string(n.modified) + ' ' +
           std::to_string(n.content.size()) + ' ' + n.content + '\0';
    for (const auto& [name, child] : n.names) self(self, child, path + "/" + name);
  };
  for (std::size_t r = 0; r < rootNodes_.size(); ++r) walk(walk, rootNodes_[r], roots_[r]);
  return key;
}

// Empties the roots before filling them, so whatever an earlier state or run left there is lost.
void PowerCutModel::materialise(const State& state) const {
  std::map<std::size_t, std::string> written;  // node -> its first path
  // The return type has to be void because ASSERT macros return from the function they stand in; a
  // failed one ends this call only, not the whole walk.
  auto make = [&](auto& self, std::size_t node, const std::string& path) -> void {
    const ModelNode& n = state.nodes[node];
    // A node met again becomes a hard link to its first path, so the files share their data as
    // they do in the model.
    if (auto at = written.find(node); at != written.end()) {
      EXPECT_EQ(link(at->second.c_str(), path.c_str()), 0) << path;
      return;
    }
    written.emplace(node, path);
    if (n.folder) {
      if (mkdir(path.c_str(), 0700) != 0) {
        EXPECT_EQ(errno, EEXIST) << path;  // a root is there
      }
      for (const auto& [name, child] : n.names) self(self, child, path + "/" + name);
      // The folder's mode last, so one without write permission is filled first.
      EXPECT_EQ(chmod(path.c_str(), n.mode), 0) << path;
      return;
    }
    // The file is opened with 0600 and gets its real mode later, so a read-only file can still be
    // filled. O_EXCL makes a leftover file show up as a failure.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, n.content.data(), n.content.size()), static_cast<ssize_t>(n.content.size())) << path;
    close(fd);
    EXPECT_EQ(chmod(path.c_str(), n.mode), 0) << path;
    // Set after the write, which would otherwise replace the time with the present; the access
    // time is left alone.
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(n.modified / 1000000000), n.modified % 1000000000}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  for (std::size_t r = 0; r < rootNodes_.size(); ++r) {
    // Only the contents are removed; the root folder itself stays, which is why mkdir above
    // accepts EEXIST.
    for (const auto& item : std::filesystem::directory_iterator(roots_[r])) {
      std::filesystem::remove_all(item.path());
    }
    make(make, rootNodes_[r], roots_[r]);
  }
}

}  // namespace ksntest
