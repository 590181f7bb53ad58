// The transmit queue and the broadcast channel: order, sharing, waking,
// cancellation, and the bounds that keep memory in check.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "broadcast_channel.hpp"
#include "rx_frame_test.hpp"
#include "serial/pty_fixture_test.hpp"
#include "transmit_queue.hpp"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::runTest;
using testing::sleepFor;

using testing::textOf;

TEST(BroadcastChannel, SubscriptionSeesOnlyLaterMessagesEachOnceInOrder) {
  asio::io_context io;
  BroadcastChannel ch(io.get_executor(), {100, 1 << 20});
  ch.publish(RxText{"before anyone"});  // nobody: gone at once
  auto a = ch.subscribe();
  ch.publish(RxText{"1"});
  auto b = ch.subscribe();
  ch.publish(RxText{"2"});
  ch.publish(RxClose{});
  std::vector<RxPtr> fromA, fromB;
  while (auto m = a->tryTake()) fromA.push_back(*m);
  while (auto m = b->tryTake()) fromB.push_back(*m);
  ASSERT_EQ(fromA.size(), 3u);
  ASSERT_EQ(fromB.size(), 2u);
  EXPECT_EQ(textOf(fromA[0]), "1");
  EXPECT_EQ(textOf(fromA[1]), "2");
  EXPECT_EQ(fromA[1], fromB[0]);  // the same shared value, not a copy
  EXPECT_EQ(fromA[2], fromB[1]);
  EXPECT_TRUE(fromB[1]->close);
  EXPECT_FALSE(a->tryTake());
}

TEST(BroadcastChannel, DroppedSubscriptionsHoldNothingBack) {
  asio::io_context io;
  BroadcastChannel ch(io.get_executor(), {100, 1 << 20});
  std::weak_ptr<const RxMessage> kept;
  {
    auto a = ch.subscribe();
    ch.publish(RxText{"x"});
    kept = *a->tryTake();
    ch.publish(RxText{"y"});
  }
  EXPECT_TRUE(kept.expired());
  EXPECT_FALSE(ch.hasSubscribers());
}

TEST(BroadcastChannel, ASlowSubscriptionIsCutOffWithoutDelayingOthers) {
  asio::io_context io;
  BroadcastChannel ch(io.get_executor(), {3, 1 << 20});
  auto slow = ch.subscribe();
  auto fast = ch.subscribe();
  for (int i = 0; i < 10; ++i) {
    ch.publish(RxText{std::to_string(i)});
    EXPECT_EQ(textOf(*fast->tryTake()), std::to_string(i));
  }
  EXPECT_EQ(slow->backlog(), 0u);  // its queue was released when it was cut off
  EXPECT_THROW(slow->tryTake(), BacklogExceeded);
  ch.publish(RxClose{});
  EXPECT_TRUE((*fast->tryTake())->close);
}

TEST(BroadcastChannel, ByteBoundCountsPayload) {
  asio::io_context io;
  BroadcastChannel ch(io.get_executor(), {1000, 10});
  auto s = ch.subscribe();
  ch.publish(RxBinary{Bytes(6, 1)});
  ch.publish(RxBinary{Bytes(6, 2)});
  EXPECT_THROW(s->tryTake(), BacklogExceeded);
}

TEST(BroadcastChannel, TakeWaitsForAPublicationAndEndsWhenItsActivityIsStopped) {
  asio::io_context io;
  BroadcastChannel ch(io.get_executor(), {100, 1 << 20});
  auto s = ch.subscribe();
  auto idle = ch.subscribe();
  std::string got;
  ActivityPtr reader = startActivity(io.get_executor(), [&]() -> asio::awaitable<void> {
    got = textOf(co_await s->take());
  });
  ActivityPtr idleReader = startActivity(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await idle->take();
    co_await idle->take();
    ADD_FAILURE() << "took a message that was never published";
  });
  runTest(io, [&]() -> asio::awaitable<void> {
    co_await sleepFor(10ms);
    EXPECT_FALSE(reader->ended());
    ch.publish(RxText{"late"});
    co_await reader->join();
    idleReader->stop();
    co_await idleReader->join();
  });
  EXPECT_EQ(got, "late");
}

TEST(TransmitQueue, KeepsAppendOrderAcrossWritersAndWakesTheReader) {
  asio::io_context io;
  TransmitQueue q(io.get_executor(), 100);
  std::vector<Tx> taken;
  runTest(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int w = 0; w < 2; ++w) {
      asio::co_spawn(ex,
                     [&q, w]() -> asio::awaitable<void> {
                       for (int i = 0; i < 3; ++i) {
                         // A named command: GCC 12 mishandles a temporary passed to a coroutine here.
                         Tx tx = TxText{std::to_string(w) + ":" + std::to_string(i)};
                         co_await q.appendWhenRoom(std::move(tx));
                         co_await sleepFor(std::chrono::milliseconds(1 + w));
                       }
                     },
                     asio::detached);
    }
    for (int i = 0; i < 6; ++i) taken.push_back(co_await q.take());
  });
  std::vector<std::string> first, second;
  for (auto& t : taken) {
    auto text = std::get<TxText>(t).text;
    (text[0] == '0' ? first : second).push_back(text);
  }
  EXPECT_EQ(first, (std::vector<std::string>{"0:0", "0:1", "0:2"}));
  EXPECT_EQ(second, (std::vector<std::string>{"1:0", "1:1", "1:2"}));
}

TEST(TransmitQueue, AFullQueueHoldsClientsBackButNeverTheStopRequest) {
  asio::io_context io;
  TransmitQueue q(io.get_executor(), 2);
  int appended = 0;
  runTest(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> {
                     for (int i = 0; i < 4; ++i) {
                       Tx tx = TxEsc{};
                       co_await q.appendWhenRoom(std::move(tx));
                       ++appended;
                     }
                   },
                   asio::detached);
    co_await sleepFor(20ms);
    EXPECT_EQ(appended, 2);
    q.append(TxClose{});  // never waits, even past the bound
    EXPECT_EQ(q.size(), 3u);
    co_await q.take();
    co_await sleepFor(5ms);
    EXPECT_EQ(appended, 2);  // still three queued: no room yet
    co_await q.take();
    co_await sleepFor(5ms);
    EXPECT_EQ(appended, 3);
  });
}

TEST(TransmitQueue, AWaitingTakeEndsAtOnceWhenItsActivityIsStopped) {
  asio::io_context io;
  TransmitQueue q(io.get_executor(), 10);
  ActivityPtr reader = startActivity(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await q.take();
    ADD_FAILURE() << "took from an empty queue";
  });
  runTest(io, [&]() -> asio::awaitable<void> {
    co_await sleepFor(10ms);
    EXPECT_FALSE(reader->ended());
    reader->stop();
    co_await reader->join();
  });
  EXPECT_TRUE(reader->ended());
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace tarvel
