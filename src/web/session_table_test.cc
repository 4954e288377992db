#include "web/session_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace web {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class SessionTableTest : public testing::Test {
 protected:
  SessionTable::Clock::time_point now_ = SessionTable::Clock::time_point{} + seconds(1000);
  SessionTable table_{4, [this] { return now_; }};
};

TEST(NewSessionIdTest, ThirtyTwoHexCharactersNeverRepeating) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewSessionId();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(SessionTableTest, UnknownOrEmptyIdsStartNewSessionsWithStartTime) {
  bool created = false;
  auto first = table_.FindOrCreate("", created);
  EXPECT_TRUE(created);
  EXPECT_FALSE(first->Value("StartTime").empty());
  EXPECT_EQ(first->Value("loggedin"), "");  // absent in a new session

  auto again = table_.FindOrCreate(first->Id(), created);
  EXPECT_FALSE(created);
  EXPECT_EQ(again, first);

  auto forged = table_.FindOrCreate("00000000000000000000000000000000", created);
  EXPECT_TRUE(created);
  EXPECT_NE(forged->Id(), "00000000000000000000000000000000");  // a client never picks its id
  EXPECT_EQ(table_.Size(), 2u);
}

TEST_F(SessionTableTest, IdleSessionsGoAndUsedOnesStay) {
  bool created = false;
  auto old_one = table_.FindOrCreate("", created);
  now_ += seconds(30);
  auto used = table_.FindOrCreate("", created);
  now_ += seconds(30);
  table_.FindOrCreate(used->Id(), created);  // used again: its idle time starts over
  now_ += seconds(31);
  EXPECT_EQ(table_.RemoveIdle(seconds(60)), 1u);
  table_.FindOrCreate(old_one->Id(), created);
  EXPECT_TRUE(created) << "the idle session is gone";
  table_.FindOrCreate(used->Id(), created);
  EXPECT_FALSE(created);
}

TEST_F(SessionTableTest, FullTableDropsTheLeastRecentlyUsed) {
  bool created = false;
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(table_.FindOrCreate("", created));
    now_ += seconds(1);
  }
  table_.FindOrCreate(sessions[0]->Id(), created);  // the oldest is used again
  table_.FindOrCreate("", created);                 // makes room: sessions[1] is least recent
  EXPECT_EQ(table_.Size(), 4u);
  table_.FindOrCreate(sessions[0]->Id(), created);
  EXPECT_FALSE(created);
  table_.FindOrCreate(sessions[1]->Id(), created);
  EXPECT_TRUE(created);
  for (int i = 0; i < 100; ++i) table_.FindOrCreate("", created);  // a flood without cookies
  EXPECT_EQ(table_.Size(), 4u);
}

TEST_F(SessionTableTest, RemovedSessionIsNotFoundAgain) {
  bool created = false;
  auto session = table_.FindOrCreate("", created);
  table_.Remove(session->Id());
  table_.Remove(session->Id());  // twice is harmless
  table_.FindOrCreate(session->Id(), created);
  EXPECT_TRUE(created);
}

// Visitors who never logged in cannot push an administrator out: each pool is bounded apart.
TEST(SessionPoolsTest, VisitorFloodLeavesLoggedInSessionsInPlace) {
  SessionTable table;
  bool created = false;
  const std::string visitor = table.FindOrCreate("", created)->Id();
  const std::shared_ptr<Session> admin = table.Renew(visitor, SessionTable::Pool::kLoggedIn);
  EXPECT_EQ(table.Find(visitor), nullptr);
  for (int i = 0; i < 11000; ++i) table.FindOrCreate("", created);
  EXPECT_EQ(table.Find(admin->Id()), admin);
  EXPECT_EQ(table.Size(), SessionTable::kMaxSessions + 1);
}

TEST_F(SessionTableTest, EachPoolEvictsOnlyItsOwnAndTheSweepTakesBoth) {
  bool created = false;
  std::vector<std::shared_ptr<Session>> admins;
  for (int i = 0; i < 5; ++i) {
    admins.push_back(table_.Renew(table_.FindOrCreate("", created)->Id(),
                                  SessionTable::Pool::kLoggedIn));
    now_ += seconds(1);
  }
  EXPECT_EQ(table_.Find(admins[0]->Id()), nullptr) << "the fifth login evicts the oldest login";
  EXPECT_EQ(table_.Find(admins[4]->Id()), admins[4]);
  for (int i = 0; i < 4; ++i) table_.FindOrCreate("", created);
  EXPECT_EQ(table_.Size(), 8u);
  now_ += seconds(100);
  EXPECT_EQ(table_.RemoveIdle(seconds(60)), 8u);
}

}  // namespace
}  // namespace web
