/*
 * Pins down the delivery rules of a bounded channel, a broadcast hub and a stop signal. A full
 * channel refuses or blocks its sender, whereas the hub overwrites: subscribers read one shared
 * ring at their own pace, and one that falls behind is overtaken. What it then sees depends on its
 * LagPolicy. The hub tests mostly subscribe, send, then take, and that order matters because a
 * receiver joins at the present and gets nothing sent earlier. Later tests use byte counts and
 * weak pointers to show when the ring lets go of an item.
 */
#include "common/broadcast.hpp"
#include "common/channel.hpp"
#include "common/stop_signal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zx;
using namespace std::chrono_literals;

TEST(BoundedChannel, TrySendCountsFullAndClosed) {
  BoundedChannel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), SendResult::Ok);
  EXPECT_EQ(ch.try_send(2), SendResult::Ok);
  // A refused item is dropped, not parked: 3 never appears in the receives below, which give 2,
  // then 4.
  EXPECT_EQ(ch.try_send(3), SendResult::Full);
  EXPECT_EQ(ch.try_recv(), 1);
  EXPECT_EQ(ch.try_send(4), SendResult::Ok);
  ch.close();
  EXPECT_EQ(ch.try_send(5), SendResult::Closed);
  // Items queued before close are still delivered, then the end.
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 4);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(BoundedChannel, RecvForTimesOutAndWakesOnSend) {
  BoundedChannel<int> ch(4);
  // On an open, empty channel the time-out gives the same nullopt that recv() gives at the closed
  // end, so the value alone does not tell the two apart.
  EXPECT_EQ(ch.recv_for(5ms), std::nullopt);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ch.try_send(7);
  });
  // The 5 s is only an upper limit. The send comes after about 10 ms, and the receive must return
  // then.
  EXPECT_EQ(ch.recv_for(5s), 7);
  t.join();
}

TEST(BoundedChannel, BlockingSendWaitsForRoom) {
  BoundedChannel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  std::thread t([&] { EXPECT_TRUE(ch.send(2)); });
  // Gives the thread time to block on the full channel. If it is scheduled late the test still
  // holds, because the second recv() waits for the 2.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  t.join();
}

TEST(BroadcastHub, EveryReceiverSeesEveryItem) {
  auto hub = BroadcastHub<int>::create(8);
  auto a = hub->subscribe();
  auto b = hub->subscribe();
  // The result is the number of receivers the item went to, here a and b.
  EXPECT_EQ(hub->send(1), 2u);
  hub->send(2);
  for (auto* r : {a.get(), b.get()}) {
    EXPECT_EQ(r->try_recv().item, 1);
    EXPECT_EQ(r->try_recv().item, 2);
    EXPECT_EQ(r->try_recv().status, RecvStatus::Timeout);
  }
}

TEST(BroadcastHub, SendWithoutReceiversSucceeds) {
  auto hub = BroadcastHub<int>::create(2);
  EXPECT_EQ(hub->send(1), 0u);
  auto late = hub->subscribe();
  EXPECT_EQ(late->try_recv().status, RecvStatus::Timeout);  // joins at the present
}

// What one policy should give when five items go through a ring of three. `missed` is compared
// only when `first` is Lagged, and `next_item` is what the second receive carries, nullopt for no
// item.
struct LagCase {
  LagPolicy policy;
  RecvStatus first;
  std::uint64_t missed;
  std::optional<int> next_item;
};

// GoogleTest finds this by argument lookup and uses it to print the parameter in its output.
void PrintTo(const LagCase& c, std::ostream* os) { *os << "policy" << static_cast<int>(c.policy); }

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, ReceiverChoosesWhatLagMeans) {
  const auto& c = GetParam();
  auto hub = BroadcastHub<int>::create(3);
  auto r = hub->subscribe(c.policy);
  // The ring ends up holding 3, 4 and 5. Skip reports 2 missed and resumes at 3, End reports the
  // same and yields nothing more, and NewestOnly goes straight to 5 with no report.
  for (int i = 1; i <= 5; ++i) hub->send(i);  // 2 items fell out of the ring
  auto first = r->try_recv();
  EXPECT_EQ(first.status, c.first);
  if (c.first == RecvStatus::Lagged) { EXPECT_EQ(first.missed, c.missed); }
  if (c.first == RecvStatus::Item) { EXPECT_EQ(first.item, 5); }
  auto second = r->try_recv();
  EXPECT_EQ(second.item, c.next_item);
}

INSTANTIATE_TEST_SUITE_P(Policies, BroadcastLag,
                         ::testing::Values(LagCase{LagPolicy::Skip, RecvStatus::Lagged, 2, 3},
                                           LagCase{LagPolicy::End, RecvStatus::Lagged, 2, std::nullopt},
                                           LagCase{LagPolicy::NewestOnly, RecvStatus::Item, 0, std::nullopt}));

TEST(BroadcastHub, NewestOnlySkipsQueuedItemsWithoutLag) {
  auto hub = BroadcastHub<int>::create(8);
  auto r = hub->subscribe(LagPolicy::NewestOnly);
  hub->send(1);
  hub->send(2);
  hub->send(3);
  // Nothing fell out of this ring of 8, so the jump to 3 comes from the policy alone and not from
  // lag.
  EXPECT_EQ(r->try_recv().item, 3);
}

TEST(BroadcastHub, RecvForWakesOnSendAndClose) {
  auto hub = BroadcastHub<int>::create(4);
  auto r = hub->subscribe();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    hub->send(9);
    std::this_thread::sleep_for(10ms);
    hub->close();
  });
  EXPECT_EQ(r->recv_for(5s).item, 9);
  // The receiver is empty and waiting again when close() comes, and it must learn of the end as
  // Closed, not sit out the limit and report Timeout.
  EXPECT_EQ(r->recv_for(5s).status, RecvStatus::Closed);
  t.join();
}

TEST(BroadcastHub, ByteBoundKeepsTheNewestWithinItAndLagsReceiversBehindIt) {
  // The arguments are the count bound, the byte bound and the function that measures an item. With
  // 100 places and 10 bytes, the bytes run out first.
  auto hub = BroadcastHub<std::string>::create(100, 10, [](const std::string& s) { return s.size(); });
  auto end = hub->subscribe(LagPolicy::End);
  auto skip = hub->subscribe(LagPolicy::Skip);
  auto newest = hub->subscribe(LagPolicy::NewestOnly);
  for (const char* s : {"aaaa", "bbbb", "cccc", "dd"}) hub->send(s);
  // "aaaa" made room for "cccc"; "bbbb"+"cccc"+"dd" = 10 bytes stay.
  EXPECT_EQ(hub->kept_bytes(), 10u);
  // Counts what can still be taken from the ring; the lost "aaaa" is not part of it but shows up
  // as missed = 1.
  EXPECT_EQ(skip->pending(), 3u);
  auto r = skip->try_recv();
  EXPECT_EQ(r.status, RecvStatus::Lagged);
  EXPECT_EQ(r.missed, 1u);
  EXPECT_EQ(skip->try_recv().item, "bbbb");
  r = end->try_recv();
  EXPECT_EQ(r.status, RecvStatus::Lagged);
  // End reports the lag once and is closed from then on, although the hub itself stays open and
  // goes on sending below.
  EXPECT_EQ(end->try_recv().status, RecvStatus::Closed);
  EXPECT_EQ(newest->try_recv().item, "dd");
  // An item larger than the bound is kept alone, and only it.
  hub->send(std::string(25, 'z'));
  EXPECT_EQ(hub->kept_bytes(), 25u);
  // `skip` still had "cccc" and "dd" to take when the large item pushed them out, so it has lagged
  // a second time.
  EXPECT_EQ(skip->try_recv().status, RecvStatus::Lagged);
  EXPECT_EQ(skip->try_recv().item, std::string(25, 'z'));
  // The count bound still holds with small items.
  for (int i = 0; i < 300; ++i) hub->send("");
  // These items add 0 bytes, so only the count can push anything out. The 25-byte item, which
  // `newest` never took, has gone too.
  EXPECT_EQ(hub->kept_bytes(), 0u);
  EXPECT_EQ(skip->pending(), 100u);
}

TEST(BroadcastHub, AnItemIsKeptOnlyUntilEveryReceiverHasTakenSkippedOrLeftIt) {
  using Item = std::shared_ptr<std::string>;
  // Items are shared pointers so that a weak_ptr outside can tell whether the hub still holds a
  // copy.
  auto hub = BroadcastHub<Item>::create(8, 1000, [](const Item& i) { return i ? i->size() : 0; });
  auto item = [](const char* s) { return std::make_shared<std::string>(s); };
  // With nobody to take it, an item is not kept at all.
  std::weak_ptr<std::string> unread;
  {
    Item i = item("alone");
    unread = i;
    hub->send(std::move(i));
  }
  EXPECT_TRUE(unread.expired());
  EXPECT_EQ(hub->kept_bytes(), 0u);

  struct Case {
    const char* what;
    // `b` is passed as its owning pointer so that a case can destroy the receiver, which counts as
    // leaving.
    std::function<void(BroadcastHub<Item>::Receiver& a, std::unique_ptr<BroadcastHub<Item>::Receiver>& b)> done;
  };
  const Case cases[] = {
      {"both take it", [](auto& a, auto& b) { a.try_recv(); b->try_recv(); }},
      {"one takes it, the other leaves", [](auto& a, auto& b) { a.try_recv(); b.reset(); }},
      {"the other jumps to a newer item", [&](auto& a, auto& b) { a.try_recv(); }},
  };
  for (const auto& c : cases) {
    auto a = hub->subscribe(LagPolicy::End);
    auto b = hub->subscribe(LagPolicy::NewestOnly);
    std::weak_ptr<std::string> sent;
    {
      Item i = item("abcd");
      sent = i;
      hub->send(std::move(i));
    }
    EXPECT_EQ(hub->kept_bytes(), 4u) << c.what;
    EXPECT_FALSE(sent.expired()) << c.what;
    // The third case is picked out by its text: reword it without "newer" and the extra steps
    // below no longer run.
    const bool newest = std::string_view(c.what).find("newer") != std::string_view::npos;
    if (newest) {
      hub->send(item("ef"));
      // `a` takes "abcd" here and "ef" in done(), so afterwards `b` alone keeps both items in the
      // ring.
      a->try_recv();
    }
    c.done(*a, b);
    if (newest) {
      EXPECT_FALSE(sent.expired()) << "b has not looked yet";
      EXPECT_EQ(*b->try_recv().item.value(), "ef");  // skips "abcd"
    }
    EXPECT_TRUE(sent.expired()) << c.what;
    if (newest) { EXPECT_EQ(hub->kept_bytes(), 0u); }
  }

  // A receiver ended for lagging lets go of everything it had not taken.
  auto slow = hub->subscribe(LagPolicy::End);
  std::vector<std::weak_ptr<std::string>> sent;
  for (int i = 0; i < 12; ++i) {
    Item it = item("xy");
    // Stored as a weak_ptr, so this list does not keep the item alive.
    sent.push_back(it);
    hub->send(std::move(it));
  }
  EXPECT_EQ(hub->kept_bytes(), 16u);  // the newest 8
  // Reading the lag report is what ends `slow`. That frees the 8 items of 2 bytes it held back and
  // takes it off the receiver count, though the object still exists.
  EXPECT_EQ(slow->try_recv().status, RecvStatus::Lagged);
  EXPECT_EQ(hub->kept_bytes(), 0u);
  for (const auto& w : sent) EXPECT_TRUE(w.expired());
  EXPECT_EQ(hub->receiver_count(), 0u);
}

TEST(BroadcastHub, HeldWakeUpsGoOutTogether) {
  auto hub = BroadcastHub<int>::create(8);
  auto r = hub->subscribe();
  int wakes = 0;
  r->set_waker([&] { ++wakes; });
  // With wake=false the item is queued but the waker is not run; one wake() then covers both
  // sends.
  hub->send(1, /*wake=*/false);
  hub->send(2, /*wake=*/false);
  EXPECT_EQ(wakes, 0);
  hub->wake();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(r->try_recv().item, 1);
  EXPECT_EQ(r->try_recv().item, 2);
}

TEST(BroadcastHub, TakingSomeAtOnceKeepsOrderAndStopsAtItsCountOrBytes) {
  auto hub = BroadcastHub<std::string>::create(8, 100, [](const std::string& s) { return s.size(); });
  auto r = hub->subscribe(LagPolicy::End);
  auto other = hub->subscribe(LagPolicy::End);
  std::vector<std::string> got;
  EXPECT_EQ(r->try_recv_some(got, 4).status, RecvStatus::Timeout);
  for (const char* s : {"a", "bb", "ccc", "dddd", "eeeee", "f"}) hub->send(s);
  struct Case {
    std::size_t max, max_bytes;
    std::vector<std::string> want;
  };
  // The cases run in order on one queue, each starting where the last stopped. With a limit of 4
  // bytes, "ccc" makes 3 and is not enough, "dddd" makes 7 and ends the take.
  const Case cases[] = {
      {2, SIZE_MAX, {"a", "bb"}},
      {8, 4, {"ccc", "dddd"}},     // stops once they total 4 bytes or more
      {8, 1, {"eeeee"}},           // the first always, however large
      {8, SIZE_MAX, {"f"}},        // what is there
  };
  for (const auto& c : cases) {
    got.clear();
    EXPECT_EQ(r->try_recv_some(got, c.max, c.max_bytes).status, RecvStatus::Item);
    EXPECT_EQ(got, c.want) << c.max << " " << c.max_bytes;
  }
  EXPECT_EQ(r->try_recv_some(got, 8).status, RecvStatus::Timeout);
  // What both have taken is let go; `other` still holds the ring whole.
  EXPECT_EQ(hub->kept_bytes(), 16u);
  got.clear();
  EXPECT_EQ(other->try_recv_some(got, 100).status, RecvStatus::Item);
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(hub->kept_bytes(), 0u);
  // A receiver behind the ring hears of it before anything else, then ends.
  for (int i = 0; i < 9; ++i) hub->send("x");
  got.clear();
  EXPECT_EQ(r->try_recv_some(got, 8).status, RecvStatus::Lagged);
  EXPECT_EQ(r->try_recv_some(got, 8).status, RecvStatus::Closed);
  EXPECT_TRUE(got.empty());
}

TEST(BroadcastHub, AWakerMayTakeFromTheHubAndGoesWithItsReceiver) {
  auto hub = BroadcastHub<int>::create(8);
  auto r = hub->subscribe();
  std::vector<int> taken;
  // The waker calls back into the hub. If the hub ran wakers while holding a plain mutex that
  // try_recv() also takes, this would hang.
  r->set_waker([&] {
    for (auto t = r->try_recv(); t.status == RecvStatus::Item; t = r->try_recv()) taken.push_back(*t.item);
  });
  hub->send(1);
  hub->send(2, /*wake=*/false);
  hub->send(3, /*wake=*/false);
  // One call for two queued items, which is why the waker loops until nothing is left.
  hub->wake();
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
  // A receiver's waker runs no more once the receiver has gone.
  auto count = std::make_shared<int>(0);
  auto gone = hub->subscribe();
  gone->set_waker([count] { ++*count; });
  // Clears the waker of `r`, so that the sends below run only the one of `gone`.
  r->set_waker(nullptr);
  hub->send(4);
  EXPECT_EQ(*count, 1);
  gone.reset();
  hub->send(5);
  EXPECT_EQ(*count, 1);
}

TEST(BroadcastHub, ReceiverCountFollowsSubscriptions) {
  auto hub = BroadcastHub<int>::create(4);
  {
    auto r = hub->subscribe();
    EXPECT_EQ(hub->receiver_count(), 1u);
  }
  // Destroying the receiver is enough to unsubscribe it.
  EXPECT_EQ(hub->receiver_count(), 0u);
}

TEST(StopSignal, OnlyTheFirstStopCountsAndWakesWaiters) {
  StopSignal s;
  EXPECT_FALSE(s.wait_for(1ms));
  // Holds in either order: if stop() comes before the thread reaches wait(), the wait must return
  // at once.
  std::thread t([&] { s.wait(); });
  EXPECT_TRUE(s.stop());
  EXPECT_FALSE(s.stop());
  t.join();
  EXPECT_TRUE(s.stopped());
  // The stop stays set, so even a wait of no length sees it.
  EXPECT_TRUE(s.wait_for(0ms));
}
