// The fixed ring of log items: order, dropping the oldest when full, and
// taking one thread's item out of the middle across the ring's wrap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logging/FFLog.h"

namespace ostrelix {
namespace {

TLogItem MakeItem(uintptr_t AThreadID, const std::string &AText, bool AOnHeap = false) {
  TLogItem Item;
  std::memset(&Item, 0, sizeof(Item));
  Item.ThreadID = AThreadID;
  if (AOnHeap) {
    Item.ExtraSize = 4096;
    Item.ExtraMsg = static_cast<char *>(std::calloc(4096, 1));
    std::memcpy(Item.ExtraMsg, AText.c_str(), AText.size());
  } else {
    std::memcpy(Item.LogMsg, AText.c_str(), AText.size());
  }
  return Item;
}

std::vector<std::string> Drain(TLogQueue &AQueue) {
  std::vector<std::string> Texts;
  TLogItem Item;
  while (AQueue.Pop(Item)) {
    Texts.push_back(LogItemText(Item));
    FreeLogItemExtra(Item);
  }
  return Texts;
}

TEST(LogQueueTest, Push_DropsOldestItems_WhenTheRingIsFull) {
  auto Queue = std::make_unique<TLogQueue>();
  EXPECT_FALSE(Queue->Event().IsSet());
  // Items on the heap too: dropping one must free its text (checked under
  // AddressSanitizer).
  for (int I = 0; I < 200; ++I)
    Queue->Push(MakeItem(1, std::to_string(I), I % 3 == 0));
  EXPECT_EQ(Queue->Count(), TLogQueue::Capacity - 1);
  EXPECT_TRUE(Queue->Event().IsSet());
  const auto Texts = Drain(*Queue);
  ASSERT_EQ(Texts.size(), 127u);
  EXPECT_EQ(Texts.front(), "73");
  EXPECT_EQ(Texts.back(), "199");
  EXPECT_FALSE(Queue->Event().IsSet());
  // Items left in the ring are freed with it.
  Queue->Push(MakeItem(1, "left behind", true));
}

TEST(LogQueueTest, TakeThreadItem_RemovesFirstItemOfThread_FromHeadMiddleOrTail) {
  auto Queue = std::make_unique<TLogQueue>();
  // Start near the end of the ring so the items wrap around it.
  TLogItem Item;
  for (int I = 0; I < 125; ++I) {
    Queue->Push(MakeItem(9, "filler"));
    ASSERT_TRUE(Queue->Pop(Item));
  }
  const std::vector<std::pair<uintptr_t, std::string>> Pushed = {
      {1, "one"}, {2, "two-a"}, {3, "three"}, {2, "two-b"}, {4, "four"}, {5, "five"}};
  for (const auto &[ID, Text] : Pushed)
    Queue->Push(MakeItem(ID, Text, ID == 2));

  const std::vector<std::pair<uintptr_t, std::string>> Takes = {
      {2, "two-a"}, {5, "five"}, {1, "one"}, {2, "two-b"}};
  for (const auto &[ID, Text] : Takes) {
    ASSERT_TRUE(Queue->TakeThreadItem(ID, Item)) << Text;
    EXPECT_EQ(LogItemText(Item), Text);
    FreeLogItemExtra(Item);
  }
  EXPECT_FALSE(Queue->TakeThreadItem(7, Item));
  EXPECT_THAT(Drain(*Queue), ::testing::ElementsAre("three", "four"));
  EXPECT_FALSE(Queue->TakeThreadItem(3, Item));
}

} // namespace
} // namespace ostrelix
