#include "ui/core/store.h"

#include <gtest/gtest.h>

namespace tolvan::ui {
namespace {

struct Counter : Store<int> {
  Counter() : Store(0) {}
  void bump() { update([](int& n) { ++n; }); }
};

TEST(StoreTest, SubscribersAreToldAfterEveryChangeUntilTheyLeave) {
  Counter store;
  std::vector<int> seen;
  Subscription a = store.subscribe([&](const int& n) { seen.push_back(n); });
  store.bump();
  store.bump();
  a.reset();
  store.bump();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(store.state(), 3);
}

TEST(StoreTest, ListenersMayLeaveOrJoinWhileBeingTold) {
  Counter store;
  int lateCalls = 0;
  Subscription late;
  Subscription self;
  self = store.subscribe([&](const int&) {
    self.reset();  // leaves during its own notice
    late = store.subscribe([&](const int&) { ++lateCalls; });
  });
  store.bump();
  EXPECT_EQ(lateCalls, 0);  // joined during a notice: told from the next change on
  store.bump();
  EXPECT_EQ(lateCalls, 1);
}

TEST(StoreTest, ASubscriptionMayOutliveItsStore) {
  Subscription sub;
  {
    Counter store;
    sub = store.subscribe([](const int&) {});
  }
  sub.reset();  // must not touch the gone store
}

}  // namespace
}  // namespace tolvan::ui
