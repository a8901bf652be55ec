/*
 * Checks that the list grows by whole steps, owns copies of its strings, leaves the terminator out
 * of count, and extends its last string in place of adding one. Each test initialises its own list
 * and hands it to release at the end.
 */
#include "support/arglist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// wendle never frees its lists; a test releases them to stay leak-free.
void release(ArgList* list) {
  // A terminator lies beyond count and is null, so it needs no free.
  for (int i = 0; i < list->count; ++i) free(list->items[i]);
  free(list->items);
}

}  // namespace

TEST(ArgList, GrowsInSteps) {
  ArgList list;
  arglist_init(&list);
  EXPECT_EQ(list.capacity, 0);
  EXPECT_EQ(list.items, nullptr);
  arglist_push(&list, "a");
  EXPECT_EQ(list.capacity, 16);
  // "a" holds slot 0, so these 15 pushes bring count to exactly 16.
  for (int i = 1; i < 16; ++i) arglist_push(&list, std::to_string(i).c_str());
  EXPECT_EQ(list.count, 16);
  EXPECT_EQ(list.capacity, 16);  // the 16th string fills the last slot
  arglist_push(&list, "16");
  EXPECT_EQ(list.capacity, 32);
  EXPECT_STREQ(list.items[0], "a");
  EXPECT_STREQ(list.items[16], "16");
  release(&list);
}

TEST(ArgList, TerminatorOnFullListGrowsIt) {
  ArgList list;
  arglist_init(&list);
  for (int i = 0; i < 16; ++i) arglist_push(&list, "x");
  // The terminator needs a slot too: with count and capacity both 16, the null goes to index 16
  // after growth to 32.
  arglist_push(&list, nullptr);
  EXPECT_EQ(list.count, 16);
  EXPECT_EQ(list.capacity, 32);
  EXPECT_EQ(list.items[16], nullptr);
  release(&list);
}

TEST(ArgList, KeepsOwnCopiesAndNullTerminates) {
  char a[] = "a", b[] = "b";
  ArgList list;
  arglist_init(&list);
  arglist_push(&list, a);
  arglist_push(&list, b);
  arglist_push(&list, nullptr);
  // Changing the sources after the pushes would show in the items if only pointers were kept.
  a[0] = 'z';
  b[0] = 'z';
  EXPECT_EQ(list.count, 2);
  EXPECT_STREQ(list.items[0], "a");
  EXPECT_STREQ(list.items[1], "b");
  EXPECT_EQ(list.items[2], nullptr);
  release(&list);
}

TEST(ArgList, AppendToLast) {
  ArgList list;
  arglist_init(&list);
  arglist_append_to_last(&list, "-v");  // empty list: a push
  EXPECT_EQ(list.count, 1);
  arglist_append_to_last(&list, "x=1");
  arglist_append_to_last(&list, nullptr);  // nothing to add
  // An empty string adds no characters, and the item stays "-vx=1".
  arglist_append_to_last(&list, "");
  EXPECT_EQ(list.count, 1);
  EXPECT_STREQ(list.items[0], "-vx=1");
  std::string long_text(100000, 'y');
  arglist_append_to_last(&list, long_text.c_str());
  EXPECT_EQ(std::string(list.items[0]), "-vx=1" + long_text);
  release(&list);
}
