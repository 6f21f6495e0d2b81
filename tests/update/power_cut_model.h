// What a power cut may leave of a recorded run (recording_kernel.cc), under
// a weak model of what the disk keeps.
//
// The model holds files and folders as nodes, each folder a table of names
// to nodes, so a file written through a descriptor stays the same node when
// its name changes. A cut after the first K recorded changes keeps what was
// made durable before it:
//   - syncfs keeps everything before it;
//   - fsync of a file keeps its data, size, mode and times; fdatasync its
//     data and size;
//   - fsync of a folder keeps the creations, renames, links and removals of
//     names in it (a rename or a link belongs to the folder it puts the name
//     in).
// Of the rest, each creation, rename, link and removal of a name may be
// lost on its own (what is below a folder whose creation is lost is lost
// with it), and the changes to one file's data and attributes since its
// last flush are lost or kept as a whole (a new file whose data is lost is
// empty).
//
// Folders the run made outside the table are taken as made at the first
// change that refers to them, like any other folder creation.
#ifndef KSNUP_TESTS_UPDATE_POWER_CUT_MODEL_H_
#define KSNUP_TESTS_UPDATE_POWER_CUT_MODEL_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ksntest {

struct ModelNode {
  bool folder = false;
  std::string content;
  uint32_t mode = 0;
  int64_t modified = 0;  // nanoseconds since 1970
  std::map<std::string, std::size_t> names;  // a folder's: name -> node
};

enum class ChangeKind {
  Create, Mkdir, Write, Truncate, Chmod, Utimes, Fsync, Fdatasync, Syncfs, Rename, Link, Unlink, Rmdir
};

// One recorded change, its files as nodes of the model.
struct Change {
  ChangeKind kind = ChangeKind::Syncfs;
  std::size_t node = 0;  // the file or folder changed, created, moved or removed
  std::size_t folder = 0;  // create, mkdir, unlink, rmdir: where; rename: from where
  std::string name;
  std::size_t toFolder = 0;  // rename, link
  std::string toName;
  int64_t offset = 0;  // write; truncate: the length
  std::string bytes;   // write
  uint32_t mode = 0;   // create, mkdir, chmod
  int64_t modified = 0;  // create, write, truncate, utimes: the time the file had after it
  std::string shown;     // the record's line, for messages
};

// The run's changes below some root folders, and the trees a cut leaves.
class PowerCutModel {
 public:
  // Takes the trees below `roots` as they are now: call before the run.
  explicit PowerCutModel(std::vector<std::string> roots);

  // Reads the record of the run; false with `problem` set when a line
  // cannot be read. Changes outside the roots are left out.
  bool readRecord(const std::string& text, std::string* problem);

  std::size_t changeCount() const { return changes_.size(); }
  const std::vector<Change>& changes() const { return changes_; }

  // The distinct trees a cut after the first `prefix` changes may leave,
  // each as the nodes the roots reach. More than `allSubsetsUpTo` pending
  // choices give the bounded family: all kept, all lost, each alone lost,
  // each alone kept. `enumerated` counts the states before de-duplication.
  struct State {
    std::vector<ModelNode> nodes;
    std::string key;          // the tree as text: equal keys, equal trees
    std::string description;  // what was lost
  };
  std::vector<State> statesAfter(std::size_t prefix, std::size_t allSubsetsUpTo,
                                 std::size_t* enumerated) const;

  // Replaces the contents of each root folder with the state's tree.
  void materialise(const State& state) const;

  const std::vector<std::string>& roots() const { return roots_; }

 private:
  std::size_t newNode(uint64_t inode, bool folder);
  std::size_t folderAt(uint64_t inode, const std::string& path);
  void addNodes(const std::string& path, std::size_t node);
  std::string keyOf(const std::vector<ModelNode>& nodes) const;

  std::vector<std::string> roots_;
  std::vector<std::size_t> rootNodes_;
  std::vector<ModelNode> start_;  // every node as it was before the run
  std::map<uint64_t, std::size_t> inodes_;  // the node an inode number is now
  std::vector<Change> changes_;
  // The names the run made as it went, for folders made outside the table.
  std::map<std::string, std::size_t> pathsNow_;
};

}  // namespace ksntest

#endif  // KSNUP_TESTS_UPDATE_POWER_CUT_MODEL_H_
