// PointerList: the chain of heap strings that the update program hands to an
// update entry (see pointer_list.h for who allocates and who releases what).
#include "ksnrw/pointer_list.h"

#include <memory>

PointerList::~PointerList() {
  for (PointerListNode* node = first_; node != nullptr;) {
    PointerListNode* next = node->next;
    delete node->string;
    delete node;
    node = next;
  }
}

void PointerList::append(const std::string& text) { appendOwned(new std::string(text)); }

void PointerList::appendOwned(std::string* string) {
  // The list owns the string from the call on: when the node cannot be
  // allocated, the string is released rather than lost.
  std::unique_ptr<std::string> owned(string);
  auto* node = new PointerListNode;
  node->string = owned.release();
  if (last_ == nullptr) {
    first_ = node;
  } else {
    last_->next = node;
  }
  last_ = node;
  ++size_;
}

void PointerList::clear() {
  first_ = nullptr;
  last_ = nullptr;
  size_ = 0;
}
