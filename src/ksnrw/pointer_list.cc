// PointerList: the chain of heap strings that the update program hands to an
// update entry.
#include "ksnrw/pointer_list.h"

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
  auto* node = new PointerListNode;
  node->string = string;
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
