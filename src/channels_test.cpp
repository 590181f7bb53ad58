// The transmit queue and the broadcast channel: order, sharing, waking,
// cancellation, and the bounds that keep memory in check.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>

#include "broadcast_channel.hpp"
#include "rx_frame_test.hpp"
#include "serial/pty_fixture_test.hpp"
#include "transmit_queue.hpp"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::runTest;
using testing::sleepFor;

using testing::bytesOf;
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

TEST(BroadcastChannel, TheLogKeepsMessagesFromTheSlowestPositionOnly) {
  asio::io_context io;
  BroadcastChannel ch(io.get_executor(), {100, 1 << 20});
  auto fast = ch.subscribe();
  auto middle = ch.subscribe();
  auto slow = ch.subscribe();
  std::vector<std::weak_ptr<const RxMessage>> published;
  for (int i = 0; i < 5; ++i) {
    RxPtr m = lineMessage(std::to_string(i));
    published.push_back(m);
    ch.publish(std::move(m));
  }
  auto alive = [&] {
    std::size_t n = 0;
    for (auto& w : published) n += !w.expired();
    return n;
  };
  while (fast->tryTake()) {
  }
  middle->tryTake();
  middle->tryTake();
  EXPECT_EQ(ch.retained(), 5u);  // the slow one has taken nothing
  EXPECT_EQ(alive(), 5u);
  slow.reset();  // the slowest gone: the log starts where the middle one is
  EXPECT_EQ(ch.retained(), 3u);
  EXPECT_EQ(alive(), 3u);
  EXPECT_TRUE(published[1].expired());
  EXPECT_FALSE(published[2].expired());

  // A subscription made now starts at the end and holds nothing back.
  auto late = ch.subscribe();
  EXPECT_EQ(late->backlog(), 0u);
  middle->skip(3);  // as a reader that wrote what it peeked
  EXPECT_EQ(ch.retained(), 0u);
  EXPECT_EQ(alive(), 0u);
  ch.publish(RxText{"5"});
  EXPECT_EQ(textOf(*late->tryTake()), "5");
  EXPECT_EQ(textOf(*middle->tryTake()), "5");
  EXPECT_EQ(ch.retained(), 1u);  // the fast one has still to take it
  fast.reset();
  EXPECT_EQ(ch.retained(), 0u);

  // Nobody left: nothing is kept, not even while publishing.
  middle.reset();
  late.reset();
  EXPECT_FALSE(ch.hasSubscribers());
  ch.publish(RxText{"to nobody"});
  EXPECT_EQ(ch.retained(), 0u);
}

TEST(BroadcastChannel, PeekShowsWithoutTakingAndSkipTakes) {
  asio::io_context io;
  BroadcastChannel ch(io.get_executor(), {100, 1 << 20});
  auto s = ch.subscribe();
  EXPECT_EQ(s->peek(), nullptr);
  ch.publish(RxText{"a"});
  ch.publish(RxText{"b"});
  ch.publish(RxClose{});
  EXPECT_EQ(s->backlog(), 3u);
  EXPECT_TRUE(s->peek(2)->close);
  EXPECT_EQ(s->peek(3), nullptr);
  s->skip(1);
  EXPECT_EQ(s->peek(), s->peek(0));
  EXPECT_EQ(textOf(*s->tryTake()), "b");
  EXPECT_EQ(ch.retained(), 1u);
  EXPECT_TRUE((*s->tryTake())->close);
  EXPECT_EQ(ch.retained(), 0u);
}

TEST(BroadcastChannel, ASubscriptionMayOutliveItsChannel) {
  asio::io_context io;
  std::unique_ptr<Subscription> s;
  {
    BroadcastChannel ch(io.get_executor(), {100, 1 << 20});
    s = ch.subscribe();
    ch.publish(RxText{"kept"});
  }
  EXPECT_EQ(textOf(*s->tryTake()), "kept");
  EXPECT_FALSE(s->tryTake());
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
  EXPECT_EQ(slow->backlog(), 0u);  // it holds nothing once cut off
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

// A subscription that takes nothing is cut off by the publication that
// takes it past its bound; until then it holds what it has to take. RxClose
// is never held back by the bound.
TEST(BroadcastChannel, CutOffAtTheBoundByMessagesOrBytesButNeverByTheClose) {
  struct Case {
    const char* name;
    BacklogBound bound;
    std::vector<std::size_t> sizes;  ///< payload bytes of each publication
    std::size_t fits;                ///< publications held before the cut-off
  };
  const Case cases[] = {
      {"by messages", {3, 1 << 20}, {1, 1, 1, 1, 1}, 3},
      {"by bytes", {100, 10}, {6, 4, 1, 1}, 2},
      {"exactly at both", {4, 8}, {2, 2, 2, 2}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    BroadcastChannel ch(io.get_executor(), c.bound);
    auto reader = ch.subscribe();
    auto slow = ch.subscribe();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      ch.publish(RxBinary{Bytes(c.sizes[i], std::uint8_t(i))});
      ASSERT_TRUE(reader->tryTake());
      if (i < c.fits) {
        EXPECT_EQ(slow->backlog(), i + 1);
        EXPECT_EQ(ch.retained(), i + 1);
      } else {
        EXPECT_EQ(slow->backlog(), 0u);
        EXPECT_EQ(ch.retained(), 0u);  // a cut-off subscription holds nothing back
        EXPECT_THROW(slow->peek(), BacklogExceeded);
      }
    }
    ch.publish(RxClose{});
    const bool cutOff = c.fits < c.sizes.size();
    if (cutOff) {
      EXPECT_THROW(slow->tryTake(), BacklogExceeded);
    } else {
      for (std::size_t i = 0; i < c.sizes.size(); ++i)
        EXPECT_EQ(bytesOf(*slow->tryTake()), Bytes(c.sizes[i], std::uint8_t(i)));
      EXPECT_TRUE((*slow->tryTake())->close);
    }
    EXPECT_TRUE((*reader->tryTake())->close);
  }
}

// Many subscriptions that come, go and take at their own pace, against a
// model that keeps each one's next message: every one delivers exactly the
// messages published while it existed, in order, until it falls more than the
// bound behind; the log holds exactly what the slowest live one has to take.
TEST(BroadcastChannel, ManySubscriptionsAtTheirOwnPaceAgreeWithAModel) {
  asio::io_context io;
  const BacklogBound bound{50, 1 << 20};
  BroadcastChannel ch(io.get_executor(), bound);
  struct Reader {
    std::unique_ptr<Subscription> sub;
    int next;  ///< number of the next message it must deliver
    bool cutOff = false;
  };
  std::vector<Reader> readers;
  std::mt19937 random(7);
  int published = 0;
  for (int step = 0; step < 3000; ++step) {
    const unsigned roll = random() % 100;
    if (roll < 3 || readers.size() < 20) {
      readers.push_back({ch.subscribe(), published});
    } else if (roll < 5) {
      readers.erase(readers.begin() + random() % readers.size());
    } else if (roll < 60) {
      ch.publish(RxText{std::to_string(published++)});
      for (Reader& r : readers)
        if (published - r.next > int(bound.messages)) r.cutOff = true;
    } else {
      // Every reader takes some, by either way of reading; the ones of low
      // index are slower and are the ones cut off.
      for (std::size_t i = 0; i < readers.size(); ++i) {
        Reader& r = readers[i];
        const int want = int(random() % (1 + i % 8));
        if (r.cutOff) {
          EXPECT_THROW(r.sub->tryTake(), BacklogExceeded);
          continue;
        }
        if (i % 2 == 0) {
          for (int k = 0; k < want && r.next < published; ++k)
            ASSERT_EQ(textOf(*r.sub->tryTake()), std::to_string(r.next++));
        } else {
          const std::size_t n = std::min<std::size_t>(want, r.sub->backlog());
          for (std::size_t k = 0; k < n; ++k)
            ASSERT_EQ(textOf(RxPtr(RxPtr{}, r.sub->peek(k))), std::to_string(r.next + int(k)));
          r.sub->skip(n);
          r.next += int(n);
        }
        EXPECT_EQ(r.sub->backlog(), std::size_t(published - r.next));
      }
    }
    int slowest = published;
    for (const Reader& r : readers)
      if (!r.cutOff) slowest = std::min(slowest, r.next);
    ASSERT_EQ(ch.retained(), std::size_t(published - slowest)) << "step " << step;
    ASSERT_EQ(ch.hasSubscribers(),
              std::any_of(readers.begin(), readers.end(), [](auto& r) { return !r.cutOff; }));
  }
  int cut = 0;
  for (const Reader& r : readers) cut += r.cutOff;
  EXPECT_GT(cut, 0);  // the model did reach the bound
  EXPECT_LT(cut, int(readers.size()));
}

TEST(BroadcastChannel, TakeWaitsForAPublicationAndEndsWhenItsActivityIsStopped) {
  asio::io_context io;
  BroadcastChannel ch(io.get_executor(), {100, 1 << 20});
  auto s = ch.subscribe();
  auto idle = ch.subscribe();
  std::string got;
  ActivityPtr reader = startActivity(
      io.get_executor(), [&]() -> asio::awaitable<void> { got = textOf(co_await s->take()); });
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

/// What `count` settles at: waits until it has reached `want` (or a second
/// has passed), then a little longer, so that a count that goes past `want`
/// shows too.
asio::awaitable<std::size_t> settledAt(const std::size_t& count, std::size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (count < want && std::chrono::steady_clock::now() < deadline) co_await sleepFor(1ms);
  co_await sleepFor(5ms);
  co_return count;
}

TEST(TransmitQueue, KeepsAppendOrderAcrossWritersAndWakesTheReader) {
  asio::io_context io;
  TransmitQueue q(io.get_executor(), {100, 1 << 20});
  std::vector<Tx> taken;
  runTest(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int w = 0; w < 2; ++w) {
      asio::co_spawn(
          ex,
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
  TransmitQueue q(io.get_executor(), {2, 1 << 20});
  std::size_t appended = 0;
  runTest(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 4; ++i) {
            Tx tx = TxEsc{};
            co_await q.appendWhenRoom(std::move(tx));
            ++appended;
          }
        },
        asio::detached);
    EXPECT_EQ(co_await settledAt(appended, 2), 2u);
    q.append(TxClose{});  // never waits, even past the bound
    EXPECT_EQ(q.size(), 3u);
    co_await q.take();
    EXPECT_EQ(co_await settledAt(appended, 2), 2u);  // still three queued: no room yet
    co_await q.take();
    EXPECT_EQ(co_await settledAt(appended, 3), 3u);
  });
}

// A client's commands wait while their bytes would take the queue past its
// byte bound, and go in, in order, as the reader makes room; a command
// larger than the bound goes in alone once the queue is empty.
TEST(TransmitQueue, TheByteBoundHoldsClientsBackAndLetsAnOversizedCommandInAlone) {
  asio::io_context io;
  TransmitQueue q(io.get_executor(), {100, 10});
  // Texts count their UTF-8 bytes, binary commands their bytes, others none.
  const std::vector<Tx> commands = {TxText{"\xC3\xA9" + std::string(4, 'a')},
                                    TxBinary{Bytes(4, 1)},
                                    TxEsc{},
                                    TxBinary{Bytes(1, 2)},
                                    TxText{std::string(20, 'b')},
                                    TxText{"ccc"}};
  EXPECT_EQ(txBytes(commands[0]), 6u);
  EXPECT_EQ(txBytes(commands[2]), 0u);
  // 6+4+0 bytes fit, the next byte does not; the 20-byte text waits for an
  // empty queue and then keeps the last one out until it is taken.
  const std::vector<std::size_t> expectedAdmitted{3, 4, 4, 4, 4, 5, 6};
  std::size_t appended = 0;
  std::vector<std::size_t> admitted;  // before the first take and after each
  std::vector<Tx> taken;
  runTest(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          for (const Tx& c : commands) {
            Tx tx = c;
            co_await q.appendWhenRoom(std::move(tx));
            ++appended;
          }
        },
        asio::detached);
    admitted.push_back(co_await settledAt(appended, expectedAdmitted[0]));
    q.append(TxClose{});  // the stop request never waits, bytes or not
    while (taken.size() < commands.size()) {
      taken.push_back(co_await q.take());
      admitted.push_back(co_await settledAt(appended, expectedAdmitted[admitted.size()]));
    }
    taken.push_back(co_await q.take());
  });
  EXPECT_EQ(admitted, expectedAdmitted);
  std::vector<Tx> expected = commands;
  expected.insert(expected.begin() + 3, TxClose{});
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(TransmitQueue, AWaitingTakeEndsAtOnceWhenItsActivityIsStopped) {
  asio::io_context io;
  TransmitQueue q(io.get_executor(), {10, 1 << 20});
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
