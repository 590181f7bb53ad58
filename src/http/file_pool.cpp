// See file_pool.hpp. A waiting hashing job has a stop callback, so that a
// stop requested on any thread takes it out of the queue. A stop callback's
// destructor waits for the callback if it runs on another thread, and the
// callback takes the queue's lock: callbacks are therefore only ever
// destroyed outside the lock.
#include "http/file_pool.hpp"

#include <optional>

namespace tarvel {

struct FilePool::Waiting {
  std::uint64_t id = 0;
  Owner owner = 0;
  std::function<void()> job;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
};

FilePool::FilePool(std::size_t threads, std::size_t hashSlots)
    : hashSlots_(hashSlots), threads_(threads) {}

FilePool::~FilePool() {
  threads_.stop();
  threads_.join();
  std::list<std::shared_ptr<Waiting>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(waiting_);
  }
}

void FilePool::post(std::function<void()> job) {
  asio::post(threads_, std::move(job));
}

void FilePool::postHashing(Owner owner, std::stop_token stop, std::function<void()> job) {
  auto entry = std::make_shared<Waiting>();
  {
    std::lock_guard lock(mutex_);
    entry->id = nextId_++;
  }
  entry->owner = owner;
  entry->job = std::move(job);
  // Registered before the entry is queued: a stop requested from here on
  // either finds it in the queue or is seen below, under the lock.
  entry->onStop.emplace(stop, [this, id = entry->id] { withdraw(id); });
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    // Read once: a stop may land at any time on another thread, and the
    // job's way (queued, in a slot, or without one) and the slot count must
    // follow from the same reading.
    stopped = stop.stop_requested();
    // A slot is free only while nobody waits (a freed one is handed on).
    if (!stopped && hashing_ == hashSlots_) {
      waiting_.push_back(std::move(entry));
      return;
    }
    if (!stopped) {
      ++hashing_;
      ++held_[owner];
    }
  }
  if (stopped)
    post(std::move(entry->job));
  else
    startHashing(owner, std::move(entry->job));
}

void FilePool::startHashing(Owner owner, std::function<void()> job) {
  post([this, owner, job = std::move(job)] {
    job();
    hashingDone(owner);
  });
}

void FilePool::hashingDone(Owner owner) {
  std::shared_ptr<Waiting> next;
  {
    std::lock_guard lock(mutex_);
    if (--held_[owner] == 0) held_.erase(owner);
    if (waiting_.empty()) {
      --hashing_;
      return;
    }
    // The slot passes on to the first in line among the owners that hold
    // the fewest.
    const auto heldBy = [this](Owner o) {
      const auto it = held_.find(o);
      return it == held_.end() ? std::size_t{0} : it->second;
    };
    auto chosen = waiting_.begin();
    for (auto it = waiting_.begin(); it != waiting_.end() && heldBy((*chosen)->owner) > 0; ++it)
      if (heldBy((*it)->owner) < heldBy((*chosen)->owner)) chosen = it;
    next = std::move(*chosen);
    waiting_.erase(chosen);
    ++held_[next->owner];
  }
  startHashing(next->owner, std::move(next->job));
}

void FilePool::withdraw(std::uint64_t id) {
  std::shared_ptr<Waiting> entry;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if ((*it)->id != id) continue;
      entry = std::move(*it);
      waiting_.erase(it);
      break;
    }
  }
  if (!entry) return;
  // This runs inside the entry's own stop callback, which must not destroy
  // itself: the entry is moved into the job and destroyed on the pool
  // thread, which waits for the callback to return.
  post([entry = std::move(entry)] { entry->job(); });
}

}  // namespace tarvel
