// PointerList: a singly linked chain of nodes, each holding a heap string.
//
// Whoever builds a list allocates its nodes with `new PointerListNode` and the
// strings with `new std::string` (append does both). An owner that walks the
// list to release it deletes each string and node, then calls clear(); the
// destructor releases whatever nodes are still linked, so a list dropped
// without that walk leaks nothing either.
#ifndef KSNRW_POINTER_LIST_H_
#define KSNRW_POINTER_LIST_H_

#include <cstddef>
#include <string>

#include "ksnrw/export.h"

struct PointerListNode {
  PointerListNode* next = nullptr;
  std::string* string = nullptr;  // null is allowed
};

class KSNRW_API PointerList {
 public:
  PointerList() = default;
  virtual ~PointerList();
  PointerList(const PointerList&) = delete;
  PointerList& operator=(const PointerList&) = delete;

  PointerListNode* first() const { return first_; }
  std::size_t size() const { return size_; }

  // Adds a node at the end holding a new copy of `text`.
  void append(const std::string& text);
  // Adds a node at the end holding `string` (owned by the list from now on; may be null).
  void appendOwned(std::string* string);
  // Forgets every node without releasing it: for owners that released them already.
  void clear();

 private:
  PointerListNode* first_ = nullptr;
  PointerListNode* last_ = nullptr;
  std::size_t size_ = 0;
};

#endif  // KSNRW_POINTER_LIST_H_
