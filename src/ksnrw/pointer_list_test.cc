// PointerList: the order and contents of the chain, and that every node and
// string is released exactly once whichever way the list ends (the leak and
// double-free checks come from the sanitizer build).
#include "ksnrw/pointer_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The strings of the chain as the entry walks it; null strings read "<null>".
std::vector<std::string> walk(const PointerList& list) {
  std::vector<std::string> out;
  for (const PointerListNode* node = list.first(); node != nullptr; node = node->next)
    out.push_back(node->string != nullptr ? *node->string : "<null>");
  return out;
}

TEST(PointerList, KeepsTheOrderOfAppendsIncludingNullStrings) {
  PointerList list;
  EXPECT_EQ(list.first(), nullptr);
  EXPECT_EQ(list.size(), 0u);
  list.append("a.dll");
  list.appendOwned(nullptr);
  list.appendOwned(new std::string("b.exe"));
  list.append("");
  EXPECT_EQ(walk(list), (std::vector<std::string>{"a.dll", "<null>", "b.exe", ""}));
  EXPECT_EQ(list.size(), 4u);
}

TEST(PointerList, AppendCopiesTheText) {
  PointerList list;
  std::string text = "first";
  list.append(text);
  text = "changed";
  EXPECT_EQ(walk(list), std::vector<std::string>{"first"});
}

// The destructor releases what is still linked.
TEST(PointerList, DestructionReleasesLinkedNodesAndStrings) {
  auto* list = new PointerList;
  for (int i = 0; i < 100; ++i) list->append(std::string(40, static_cast<char>('a' + i % 26)));
  list->appendOwned(nullptr);
  delete list;
}

// The owner's way: release every node and string itself, then clear(), so
// the destructor must not touch them again.
TEST(PointerList, ClearForgetsNodesSoAnOwnersReleaseIsTheOnlyOne) {
  auto* list = new PointerList;
  list->append("x");
  list->append("y");
  for (PointerListNode* node = list->first(); node != nullptr;) {
    PointerListNode* next = node->next;
    delete node->string;
    delete node;
    node = next;
  }
  list->clear();
  EXPECT_EQ(list->first(), nullptr);
  EXPECT_EQ(list->size(), 0u);
  delete list;
}

TEST(PointerList, AppendsAfterClearStartANewChain) {
  PointerList list;
  list.append("old");
  PointerListNode* old = list.first();
  list.clear();
  list.append("new");
  EXPECT_EQ(walk(list), std::vector<std::string>{"new"});
  delete old->string;  // the forgotten node is the caller's now
  delete old;
}

}  // namespace
