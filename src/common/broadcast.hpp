// Broadcast hub: one bounded ring shared by any number of receivers, each
// with its own cursor. The sender never waits; a receiver that falls more
// than `capacity` items behind has lagged, and chooses what that means:
//   End        - the receiver ends (recv answers Lagged once, then Closed)
//   Skip       - report Lagged with the count, then continue at the oldest kept item
//   NewestOnly - silently jump to the newest item
// Asynchronous users (socket loops on the run time) set a waker on their
// receiver instead of blocking in recv: it runs after every send and on close,
// on the sending thread once the hub's lock is let go.
// A hub may also be bounded by bytes: the items it keeps then total at most
// `max_bytes` (the newest item always stays), and a receiver behind the
// oldest kept item has lagged just as one behind the count.
// The ring keeps an item only while a receiver still has to take it: the
// last receiver to take it (or to skip it, or to leave before it) releases
// it, and an item sent with no receiver is not kept at all. So what a hub
// holds follows its slowest reader, never what went through it before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zx {

enum class LagPolicy { End, Skip, NewestOnly };

enum class RecvStatus { Item, Lagged, Timeout, Closed };

template <typename T>
struct RecvOutcome {
  RecvStatus status = RecvStatus::Timeout;
  std::optional<T> item;     // with Item
  std::uint64_t missed = 0;  // with Lagged
};

template <typename T>
class BroadcastHub : public std::enable_shared_from_this<BroadcastHub<T>> {
 public:
  class Receiver;

  static std::shared_ptr<BroadcastHub> create(std::size_t capacity) {
    return std::shared_ptr<BroadcastHub>(new BroadcastHub(capacity, 0, {}));
  }
  // Bounded by count and by the total of `bytes_of` over the kept items.
  static std::shared_ptr<BroadcastHub> create(std::size_t capacity, std::size_t max_bytes,
                                              std::function<std::size_t(const T&)> bytes_of) {
    return std::shared_ptr<BroadcastHub>(new BroadcastHub(capacity, max_bytes, std::move(bytes_of)));
  }

  // Never waits. Returns the number of receivers at the time of sending.
  // Without `wake`, asynchronous receivers are not woken for it: a sender
  // with more items coming wakes them once for all with wake().
  std::size_t send(T item, bool wake = true) {
    std::size_t receivers;
    Wakers wakers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      receivers = receivers_;
      const std::size_t size = max_bytes_ && receivers ? bytes_of_(item) : 0;
      if (next_ - oldest_ == ring_.size()) drop_oldest_locked();
      while (size && oldest_ != next_ && bytes_ + size > max_bytes_) drop_oldest_locked();
      const std::size_t slot = next_ % ring_.size();
      if (receivers) {
        ring_[slot] = std::move(item);
        readers_left_[slot] = receivers;
        bytes_ += size;
        sizes_[slot] = size;
      }
      ++next_;
      if (wake) wakers = wakers_locked();
    }
    // `item`, when nobody was there to take it, goes here, outside the lock.
    cv_.notify_all();
    run(wakers);
    return receivers;
  }

  // Runs the wakers (see send).
  void wake() {
    Wakers wakers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      wakers = wakers_locked();
    }
    run(wakers);
  }

  std::unique_ptr<Receiver> subscribe(LagPolicy policy = LagPolicy::Skip) {
    std::lock_guard<std::mutex> lock(mu_);
    ++receivers_;
    return std::unique_ptr<Receiver>(new Receiver(this->shared_from_this(), next_, policy));
  }

  void close() {
    Wakers wakers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      wakers = wakers_locked();
    }
    cv_.notify_all();
    run(wakers);
  }

  std::size_t receiver_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return receivers_;
  }
  std::size_t capacity() const { return ring_.size(); }
  // How many items were sent so far.
  std::uint64_t sent_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return next_;
  }
  // The total size of the kept items (0 for a hub bounded by count only).
  std::size_t kept_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

  class Receiver {
   public:
    ~Receiver() {
      std::lock_guard<std::mutex> lock(hub_->mu_);
      detach_locked();
      if (waker_) std::erase(hub_->wakeable_, this);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    RecvOutcome<T> try_recv() {
      std::unique_lock<std::mutex> lock(hub_->mu_);
      return take_locked();
    }

    // Takes waiting items at once, appended to `out` in order: up to `max`
    // of them, and (in a hub bounded by bytes) no more once they total
    // `max_bytes`; the first always. Item when it took any; else what
    // try_recv answers.
    RecvOutcome<T> try_recv_some(std::vector<T>& out, std::size_t max, std::size_t max_bytes = SIZE_MAX) {
      std::unique_lock<std::mutex> lock(hub_->mu_);
      std::size_t bytes = cursor_ < hub_->next_ && cursor_ >= hub_->oldest_
                              ? hub_->sizes_[cursor_ % hub_->ring_.size()]
                              : 0;
      RecvOutcome<T> first = take_locked();
      if (first.status != RecvStatus::Item) return first;
      out.push_back(std::move(*first.item));
      const std::uint64_t next = hub_->next_;
      for (std::size_t n = 1; n < max && bytes < max_bytes && cursor_ != next && cursor_ >= hub_->oldest_; ++n) {
        bytes += hub_->sizes_[cursor_ % hub_->ring_.size()];
        out.push_back(hub_->take_item_locked(cursor_++));
      }
      RecvOutcome<T> some;
      some.status = RecvStatus::Item;
      return some;
    }

    template <typename Rep, typename Period>
    RecvOutcome<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock<std::mutex> lock(hub_->mu_);
      hub_->cv_.wait_for(lock, timeout, [&] {
        return ended_ || hub_->closed_ || hub_->next_ != cursor_;
      });
      return take_locked();
    }

    RecvOutcome<T> recv() {
      std::unique_lock<std::mutex> lock(hub_->mu_);
      hub_->cv_.wait(lock, [&] { return ended_ || hub_->closed_ || hub_->next_ != cursor_; });
      return take_locked();
    }

    // Sets the function that runs after every send and on close, for a
    // receiver that waits asynchronously. It runs on the sending thread once
    // the hub's lock is let go (it may take from the hub; it may also run
    // after this receiver is gone, so it holds what it needs), and must not
    // block. It may also run once right away when items are already waiting.
    void set_waker(std::function<void()> waker) {
      std::shared_ptr<const std::function<void()>> now;
      {
        std::lock_guard<std::mutex> lock(hub_->mu_);
        if (!waker_ && waker) hub_->wakeable_.push_back(this);
        if (waker_ && !waker) std::erase(hub_->wakeable_, this);
        waker_ = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
        if (waker_ && (hub_->next_ != cursor_ || hub_->closed_)) now = waker_;
      }
      if (now) (*now)();
    }

    // Items waiting for this receiver (at most the capacity).
    std::uint64_t pending() const {
      std::lock_guard<std::mutex> lock(hub_->mu_);
      return hub_->next_ - std::max(cursor_, hub_->oldest_);
    }

   private:
    friend class BroadcastHub;
    Receiver(std::shared_ptr<BroadcastHub> hub, std::uint64_t cursor, LagPolicy policy)
        : hub_(std::move(hub)), cursor_(cursor), policy_(policy) {}

    RecvOutcome<T> take_locked() {
      RecvOutcome<T> out;
      if (ended_) {
        out.status = RecvStatus::Closed;
        return out;
      }
      const std::uint64_t next = hub_->next_;
      const std::uint64_t oldest = hub_->oldest_;
      if (cursor_ < oldest) {
        const std::uint64_t missed = oldest - cursor_;
        switch (policy_) {
          case LagPolicy::End:
            // It takes nothing more: what it would have taken goes now.
            detach_locked();
            ended_ = true;
            out.status = RecvStatus::Lagged;
            out.missed = missed;
            return out;
          case LagPolicy::Skip:
            cursor_ = oldest;
            out.status = RecvStatus::Lagged;
            out.missed = missed;
            return out;
          case LagPolicy::NewestOnly:
            cursor_ = oldest;
            break;
        }
      }
      if (policy_ == LagPolicy::NewestOnly) {
        while (next - cursor_ > 1) hub_->leave_locked(cursor_++);
      }
      if (cursor_ == next) {
        out.status = hub_->closed_ ? RecvStatus::Closed : RecvStatus::Timeout;
        return out;
      }
      out.status = RecvStatus::Item;
      out.item = hub_->take_item_locked(cursor_++);
      return out;
    }

    // Gives up every item it has not taken yet, and its place among the
    // receivers that new items wait for.
    void detach_locked() {
      if (detached_) return;
      detached_ = true;
      for (std::uint64_t seq = std::max(cursor_, hub_->oldest_); seq < hub_->next_; ++seq) hub_->leave_locked(seq);
      cursor_ = hub_->next_;
      --hub_->receivers_;
    }

    std::shared_ptr<BroadcastHub> hub_;
    std::uint64_t cursor_;
    LagPolicy policy_;
    bool ended_ = false;
    bool detached_ = false;
    std::shared_ptr<const std::function<void()>> waker_;
  };

 private:
  BroadcastHub(std::size_t capacity, std::size_t max_bytes, std::function<std::size_t(const T&)> bytes_of)
      : ring_(capacity ? capacity : 1),
        readers_left_(ring_.size(), 0),
        max_bytes_(bytes_of ? max_bytes : 0),
        bytes_of_(std::move(bytes_of)),
        sizes_(ring_.size(), 0) {}

  // Empties a slot and hands its memory back now. (Assigning an empty value
  // is not enough: a string keeps its old buffer's capacity that way.)
  void release_locked(std::size_t slot) {
    using std::swap;
    T gone{};
    swap(gone, ring_[slot]);
    readers_left_[slot] = 0;
    bytes_ -= sizes_[slot];
    sizes_[slot] = 0;
  }

  // The oldest item goes, read by all or not: a receiver still behind it has lagged.
  void drop_oldest_locked() {
    release_locked(oldest_ % ring_.size());
    ++oldest_;
  }

  // One receiver will not take item `seq` (it skipped it, or left).
  void leave_locked(std::uint64_t seq) {
    const std::size_t slot = seq % ring_.size();
    if (readers_left_[slot] && --readers_left_[slot] == 0) release_locked(slot);
  }

  // One receiver takes item `seq`: a copy, or the item itself for the last one.
  T take_item_locked(std::uint64_t seq) {
    const std::size_t slot = seq % ring_.size();
    if (readers_left_[slot] > 1) {
      --readers_left_[slot];
      return ring_[slot];
    }
    T item = std::move(ring_[slot]);
    release_locked(slot);
    return item;
  }

  using Wakers = std::vector<std::shared_ptr<const std::function<void()>>>;

  Wakers wakers_locked() const {
    Wakers out;
    out.reserve(wakeable_.size());
    for (const Receiver* r : wakeable_) out.push_back(r->waker_);
    return out;
  }
  static void run(const Wakers& wakers) {
    for (const auto& w : wakers) (*w)();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> ring_;
  std::vector<std::size_t> readers_left_;  // per slot: receivers that have yet to take its item
  std::uint64_t next_ = 0;
  std::uint64_t oldest_ = 0;  // sequence number of the oldest item a receiver may still take
  std::size_t max_bytes_;
  std::function<std::size_t(const T&)> bytes_of_;
  std::vector<std::size_t> sizes_;  // with a byte bound: size of each slot's item
  std::size_t bytes_ = 0;
  std::size_t receivers_ = 0;
  bool closed_ = false;
  std::vector<Receiver*> wakeable_;
};

template <typename T>
using HubPtr = std::shared_ptr<BroadcastHub<T>>;

}  // namespace zx
