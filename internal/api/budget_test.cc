#include "internal/api/budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stage_wall::api {
namespace {

// Pieces named by letters; `started` records the order in which they start.
class ByteBudgetTest : public testing::Test {
 protected:
  ByteBudget::Ticket Admit(const std::string& name, std::size_t cost) {
    return budget_.Admit(cost, [this, name] { started_ += name; });
  }

  ByteBudget budget_{100};
  std::string started_;
};

TEST_F(ByteBudgetTest, WhatFitsStartsAtOnceTheRestInArrivalOrder) {
  Admit("a", 60);
  Admit("b", 40);
  EXPECT_EQ(started_, "ab");
  EXPECT_EQ(budget_.in_use(), 100u);
  Admit("c", 30);
  Admit("d", 10);  // would fit beside nothing, but waits behind c
  EXPECT_EQ(started_, "ab");
  EXPECT_EQ(budget_.waiting(), 2u);
  budget_.Release(40);  // b: room for c and then d
  EXPECT_EQ(started_, "abcd");
  budget_.Release(60);
  budget_.Release(30);
  budget_.Release(10);
  EXPECT_EQ(budget_.in_use(), 0u);
}

TEST_F(ByteBudgetTest, AnyPieceRunsAloneWhateverItsCost) {
  Admit("a", 500);
  EXPECT_EQ(started_, "a");
  Admit("b", 1);  // nothing fits beside a piece over the budget
  EXPECT_EQ(started_, "a");
  Admit("c", 500);
  budget_.Release(500);
  EXPECT_EQ(started_, "ab");  // c waits for b
  budget_.Release(1);
  EXPECT_EQ(started_, "abc");
  budget_.Release(500);
  EXPECT_EQ(budget_.in_use(), 0u);
  EXPECT_EQ(budget_.waiting(), 0u);
}

TEST_F(ByteBudgetTest, CancelTakesOnlyWaitingPiecesAndLetsOthersOn) {
  const ByteBudget::Ticket a = Admit("a", 80);
  const ByteBudget::Ticket b = Admit("b", 50);
  Admit("c", 10);                   // fits, but waits behind b
  EXPECT_FALSE(budget_.Cancel(a));  // started already
  EXPECT_TRUE(budget_.Cancel(b));
  EXPECT_EQ(started_, "ac");
  EXPECT_FALSE(budget_.Cancel(b));
  budget_.Release(80);
  budget_.Release(10);
  EXPECT_EQ(started_, "ac");
  EXPECT_EQ(budget_.in_use(), 0u);
}

}  // namespace
}  // namespace stage_wall::api
