// The session pump waits on several sources at once (a periodic tick, the input queue, the relay
// queue and the datagram queue) without giving any of them priority and without ever taking an
// item out of a queue that it does not then handle. Waiting is done on one Wakeup that every
// source pokes when it gains an item; readiness is then tested without blocking, starting from a
// randomly chosen source.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace kestrum::viewer {

using Clock = std::chrono::steady_clock;

// Wakes the one coroutine waiting on it. A notify that comes while nobody waits is remembered,
// so the next wait returns at once. Single-threaded: call only from the runtime's thread.
class Wakeup {
  public:
    explicit Wakeup(asio::any_io_executor executor) : timer_(std::move(executor)) {}

    void notify() {
        pending_ = true;
        timer_.cancel();
    }

    // Returns when notified or when the deadline has passed, whichever comes first.
    asio::awaitable<void> wait_until(Clock::time_point deadline) {
        if (!pending_) {
            timer_.expires_at(deadline);
            co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        pending_ = false;
    }

    asio::any_io_executor executor() { return timer_.get_executor(); }

  private:
    asio::steady_timer timer_;
    bool pending_ = false;
};

// A first-in first-out queue of bounded capacity between one producer task and the pump, both on
// the same single-threaded runtime. The producer waits while the queue is full; the consumer
// takes items without waiting and is told through its Wakeup when items or the end arrive.
template <class T>
class BoundedQueue {
  public:
    BoundedQueue(asio::any_io_executor executor, std::size_t capacity, Wakeup& consumer)
        : space_(executor, Clock::time_point::max()), capacity_(capacity), consumer_(&consumer) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Producer: waits for room, then appends. False once the consumer is gone (the item is
    // dropped, and the producer should end).
    // The item is taken by reference: pass a named value (see the note on temporaries in
    // co_await expressions where the pump sends).
    asio::awaitable<bool> push(T&& item) {
        while (consumer_ != nullptr && items_.size() >= capacity_) {
            space_.expires_at(Clock::time_point::max());
            co_await space_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        if (consumer_ == nullptr) {
            co_return false;
        }
        items_.push_back(std::move(item));
        consumer_->notify();
        co_return true;
    }

    // Producer: no more items will come.
    void close() {
        closed_ = true;
        if (consumer_ != nullptr) {
            consumer_->notify();
        }
    }

    // Consumer: the oldest item, if any.
    std::optional<T> try_pop() {
        if (items_.empty()) {
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        space_.cancel();
        return item;
    }

    // Consumer: every item has been taken and the producer has ended.
    bool finished() const { return closed_ && items_.empty(); }

    // Consumer: it stops listening; a waiting producer is released and later pushes fail.
    void detach_consumer() {
        consumer_ = nullptr;
        items_.clear();
        space_.cancel();
    }

    std::size_t size() const { return items_.size(); }

  private:
    std::deque<T> items_;
    asio::steady_timer space_;
    std::size_t capacity_;
    Wakeup* consumer_;
    bool closed_ = false;
};

// The consumer's handle on a queue shared with a producer task: detaches itself when dropped,
// so the producer ends at its next push however the pump ends.
template <class T>
class QueueReceiver {
  public:
    explicit QueueReceiver(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
    ~QueueReceiver() {
        if (queue_) {
            queue_->detach_consumer();
        }
    }

    BoundedQueue<T>& operator*() const { return *queue_; }
    BoundedQueue<T>* operator->() const { return queue_.get(); }

  private:
    std::shared_ptr<BoundedQueue<T>> queue_;
};

// Tests sources start, start + 1, ... (cyclically, count of them) with try_source(index), which
// returns true when it took an event from that source; stops at the first that did. Returns
// whether any did.
template <class TrySource>
bool take_first_ready(std::size_t start, std::size_t count, TrySource&& try_source) {
    for (std::size_t offset = 0; offset < count; ++offset) {
        if (try_source((start + offset) % count)) {
            return true;
        }
    }
    return false;
}

}  // namespace kestrum::viewer
