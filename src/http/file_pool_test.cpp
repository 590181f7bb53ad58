// The file pool: the bound on hashing jobs, the queue a stop leaves at once,
// and the awaitable form that brings results and errors back to the caller.
#include "http/file_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvel {
namespace {

using namespace std::chrono_literals;

/// Jobs that hold their thread until opened, and what the pool made of them.
class Gate {
 public:
  /// A job that records its start and waits for the gate.
  std::function<void()> job(int n, std::stop_token stop = {}) {
    return [this, n, stop] {
      std::unique_lock lock(mutex_);
      started_.push_back(n);
      sawStop_.push_back(stop.stop_requested());
      max_ = std::max(max_, ++running_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_ || released_.contains(n) || stop.stop_requested(); });
      --running_;
      ++finished_;
      changed_.notify_all();
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  /// Lets job `n` end.
  void release(int n) {
    std::lock_guard lock(mutex_);
    released_.insert(n);
    changed_.notify_all();
  }
  /// Waits (at most 10 s) until `pred` holds; whether it did.
  template <typename Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return pred(*this); });
  }
  std::vector<int> started_;
  std::vector<bool> sawStop_;
  int running_ = 0, max_ = 0, finished_ = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::set<int> released_;
};

/// Polls (at most 10 s) until `pred` holds; whether it did.
template <typename Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms))
    if (pred()) return true;
  return pred();
}

TEST(FilePool, AtMostTheSlotsHashAtOnce) {
  FilePool pool(4, 2);
  Gate gate;
  for (int n = 0; n < 5; ++n) pool.postHashing(1, {}, gate.job(n));
  ASSERT_TRUE(gate.waitUntil([](Gate& g) { return g.running_ == 2; }));
  // Jobs outside the slots still find a thread.
  pool.post(gate.job(99));
  ASSERT_TRUE(gate.waitUntil([](Gate& g) { return g.running_ == 3; }));
  gate.open();
  ASSERT_TRUE(gate.waitUntil([](Gate& g) { return g.finished_ == 6; }));
  EXPECT_EQ(gate.max_, 3);
}

TEST(FilePool, WaitingHashingJobsStartInTheOrderTheyCame) {
  FilePool pool(4, 1);
  Gate gate;
  for (int n = 0; n < 4; ++n) pool.postHashing(1, {}, gate.job(n));
  ASSERT_TRUE(gate.waitUntil([](Gate& g) { return g.running_ == 1; }));
  gate.open();
  ASSERT_TRUE(gate.waitUntil([](Gate& g) { return g.finished_ == 4; }));
  EXPECT_EQ(gate.started_, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(gate.max_, 1);
}

TEST(FilePool, AStopTakesAWaitingJobOutOfTheQueueAtOnce) {
  FilePool pool(4, 1);
  Gate gate;
  pool.postHashing(1, {}, gate.job(0));  // holds the one slot
  ASSERT_TRUE(gate.waitUntil([](Gate& g) { return g.running_ == 1; }));
  std::stop_source waiting, early;
  pool.postHashing(1, waiting.get_token(), gate.job(1, waiting.get_token()));
  // Stopped before it is queued.
  early.request_stop();
  pool.postHashing(1, early.get_token(), gate.job(2, early.get_token()));
  ASSERT_TRUE(gate.waitUntil([](Gate& g) { return g.finished_ == 1; }));
  EXPECT_EQ(gate.started_, (std::vector<int>{0, 2}));

  waiting.request_stop();
  // It runs, without waiting for the slot, and sees its stop.
  ASSERT_TRUE(gate.waitUntil([](Gate& g) { return g.finished_ == 2; }));
  EXPECT_EQ(gate.started_, (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(gate.sawStop_, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(gate.running_, 1);  // the first still holds its slot
  gate.open();
  ASSERT_TRUE(gate.waitUntil([](Gate& g) { return g.finished_ == 3; }));
}

/// Hashing jobs posted by owners in turn, ended one by one: the order in
/// which the slots go to them.
struct SlotOrder {
  const char* name;
  std::size_t slots;
  std::vector<std::pair<FilePool::Owner, int>> posts;  ///< owner, job
  std::vector<int> ends;                               ///< jobs, in the order they end
  std::vector<int> then;  ///< jobs started once the first ones hold every slot, in order
};

TEST(FilePool, AFreedSlotGoesFirstToAnOwnerThatHoldsNone) {
  constexpr FilePool::Owner a = 1, b = 2, c = 3;
  const SlotOrder cases[] = {
      {"an owner alone takes every slot; the next freed one goes to the other owner",
       2,
       {{a, 0}, {a, 1}, {a, 2}, {a, 3}, {b, 4}},
       {0, 1, 4, 2, 3},
       {4, 2, 3}},
      {"an owner without a slot goes before earlier jobs of one that holds one",
       2,
       {{a, 0}, {b, 1}, {a, 2}, {c, 3}},
       {1, 0, 3, 2},
       {3, 2}},
      {"with more slots, the owner holding the fewest comes first",
       4,
       {{a, 0}, {a, 1}, {a, 2}, {b, 3}, {a, 4}, {b, 5}},
       {0, 1, 2, 3, 5, 4},
       {5, 4}},
  };
  for (const SlotOrder& order : cases) {
    SCOPED_TRACE(order.name);
    Gate gate;
    const int total = static_cast<int>(order.posts.size());
    const int slots = static_cast<int>(order.slots);
    {
      FilePool pool(4, order.slots);
      for (auto [owner, n] : order.posts) pool.postHashing(owner, {}, gate.job(n));
      for (int ended = 0; ended <= total; ++ended) {
        const int running = std::min(slots, total - ended);
        if (!gate.waitUntil(
                [&](Gate& g) { return g.finished_ == ended && g.running_ == running; })) {
          ADD_FAILURE() << "stuck after " << ended << " ended";
          break;
        }
        if (ended < total) gate.release(order.ends[static_cast<std::size_t>(ended)]);
      }
      gate.open();  // the pool waits for its jobs when it is destroyed
    }
    // The first ones start together, in any order.
    EXPECT_EQ(std::vector<int>(gate.started_.begin() + slots, gate.started_.end()), order.then);
    EXPECT_EQ(gate.max_, slots);
  }
}

TEST(FilePool, StopsFromAnotherThreadNeverKeepASlot) {
  // A stop may land at any point of postHashing; whichever way the job goes,
  // the slot count must come back whole.
  FilePool pool(4, 1);
  constexpr int rounds = 20000;
  std::vector<std::stop_source> stops(rounds);
  std::atomic<int> posting{-1}, stopped{-1}, finished{0};
  std::jthread stopper([&] {
    for (int n = 0; n < rounds; ++n) {
      while (posting.load() < n) std::this_thread::yield();
      // Spread the stops over the call: some before, some in, some after.
      for (volatile int spin = n % 1000; spin > 0;) spin = spin - 1;
      stops[n].request_stop();
      stopped.store(n);
    }
  });
  for (int n = 0; n < rounds; ++n) {
    posting.store(n);
    pool.postHashing(1, stops[n].get_token(), [&] { ++finished; });
    while (stopped.load() < n) std::this_thread::yield();
  }
  stopper.join();
  ASSERT_TRUE(eventually([&] { return finished.load() == rounds; }));

  // The slot is free again, and there is only the one: a job without a stop
  // runs, and a second waits for it.
  Gate gate;
  for (int n = 0; n < 2; ++n) pool.postHashing(1, {}, gate.job(n));
  ASSERT_TRUE(gate.waitUntil([](Gate& g) { return g.running_ == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.started_, std::vector<int>{0});
  gate.open();
  ASSERT_TRUE(gate.waitUntil([](Gate& g) { return g.finished_ == 2; }));
  EXPECT_EQ(gate.max_, 1);
}

TEST(FilePool, RunBringsTheResultOrTheErrorBackToTheCallersThread) {
  FilePool pool(2, 1);
  asio::io_context io;
  std::thread::id ranOn, resumedOn;
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ranOn = co_await pool.run([] { return std::this_thread::get_id(); });
        resumedOn = std::this_thread::get_id();
        try {
          co_await pool.runHashing(1, {}, []() -> int { throw std::runtime_error("read failed"); });
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
      },
      asio::detached);
  // Returns once the coroutine is done: the jobs count as its work meanwhile.
  io.run();
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  EXPECT_EQ(error, "read failed");
}

}  // namespace
}  // namespace tarvel
