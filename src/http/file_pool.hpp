// The threads that do file work (opening, hashing, reading) for the HTTP
// sessions, so that the disk and the hashing of large files never hold up the
// one thread that serves the serial port and every socket.
//
// Hashing a large file can take seconds, and the number of requests that ask
// for one is up to the clients: hashing jobs therefore also take one of a few
// slots. At most that many run at once, the others wait, so that disk work
// queues instead of multiplying and the other threads stay free for quick
// work (lookups, small files, the pieces of a body). A waiting hashing job
// whose stop is requested leaves the queue at once and runs without a slot,
// to see its stop and return.
//
// Each hashing job has an owner (a connection): one client asking for many
// large files must not make every other client wait behind all of them. A
// slot that frees goes to the first waiting job among the owners that hold
// the fewest slots, so an owner takes a second slot only while no other
// owner's job waits; among one owner's jobs the order is that of their
// arrival.
//
// Asio's thread_pool runs the jobs; the slots and their queue are our own,
// since a job waiting for a slot must be able to leave the queue when the
// request that wanted it goes away.
#pragma once

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>

namespace tarvel {

namespace asio = boost::asio;

/// Threads of the server's file pool, and how many of them may hash at once.
inline constexpr std::size_t filePoolThreads = 4;
inline constexpr std::size_t filePoolHashSlots = 2;

class FilePool {
 public:
  FilePool(std::size_t threads, std::size_t hashSlots);
  /// Ends the jobs that wait and waits for those that run.
  ~FilePool();
  FilePool(const FilePool&) = delete;
  FilePool& operator=(const FilePool&) = delete;

  /// Whose hashing jobs these are: the slots are shared out between owners.
  using Owner = std::uint64_t;
  /// An owner that no other caller has been given.
  Owner newOwner() { return nextOwner_++; }

  /// Runs `job` on a pool thread.
  void post(std::function<void()> job);
  /// Runs `job` on a pool thread once a hashing slot is given to it, or at
  /// once, without a slot, when `stop` is requested before.
  void postHashing(Owner owner, std::stop_token stop, std::function<void()> job);

  /// Runs `work` on a pool thread; completes, on the executor of the
  /// completion token's handler, with what `work` returned or threw.
  template <typename Work, typename Token = const asio::use_awaitable_t<>&>
  auto run(Work work, Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(std::exception_ptr, std::invoke_result_t<Work&>)>(
        [this](auto handler, Work work) {
          asio::post(threads_, Job<decltype(handler), Work>(std::move(handler), std::move(work)));
        },
        token, std::move(work));
  }
  /// As run, in a hashing slot (see postHashing).
  template <typename Work, typename Token = const asio::use_awaitable_t<>&>
  auto runHashing(Owner owner, std::stop_token stop, Work work,
                  Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(std::exception_ptr, std::invoke_result_t<Work&>)>(
        [this, owner](auto handler, std::stop_token stop, Work work) {
          // std::function wants a copyable job; the handler can only move.
          auto job =
              std::make_shared<Job<decltype(handler), Work>>(std::move(handler), std::move(work));
          postHashing(owner, std::move(stop), [job] { (*job)(); });
        },
        token, std::move(stop), std::move(work));
  }

 private:
  struct Waiting;

  /// Runs `work` and hands its result, or its exception, to `handler` on the
  /// handler's own executor, which counts the job as work meanwhile.
  template <typename Handler, typename Work>
  struct Job {
    Job(Handler h, Work w)
        : handler(std::move(h)),
          work(std::move(w)),
          home(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}

    void operator()() {
      std::exception_ptr failure;
      std::invoke_result_t<Work&> result{};
      try {
        result = work();
      } catch (...) {
        failure = std::current_exception();  // raised again in the caller
      }
      asio::post(home,
                 [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                   std::move(handler)(failure, std::move(result));
                 });
    }

    Handler handler;
    Work work;
    std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                       asio::execution::outstanding_work.tracked))>
        home;

    // A handler without an executor of its own would be run on Asio's
    // system executor, a thread of its own: bind one (asio::bind_executor).
    static_assert(!std::is_same_v<asio::associated_executor_t<Handler>, asio::system_executor>,
                  "the completion handler needs an associated executor");
  };

  void startHashing(Owner owner, std::function<void()> job);
  void hashingDone(Owner owner);
  void withdraw(std::uint64_t id);

  std::size_t hashSlots_;
  std::atomic<Owner> nextOwner_ = 1;
  std::mutex mutex_;
  std::size_t hashing_ = 0;            ///< slots taken
  std::map<Owner, std::size_t> held_;  ///< slots taken, by owner (none: no entry)
  std::uint64_t nextId_ = 0;
  std::list<std::shared_ptr<Waiting>> waiting_;
  asio::thread_pool threads_;
};

}  // namespace tarvel
