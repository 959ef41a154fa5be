#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "link/use_result.hpp"

namespace kestrum::tools {

// Raised once, on SIGINT or SIGTERM; every task waiting on it wakes.
class StopSignal {
  public:
    explicit StopSignal(const asio::any_io_executor& executor)
        : timer_(executor, asio::steady_timer::time_point::max()) {}

    void trigger() {
        stopped_ = true;
        timer_.cancel();
    }
    bool stopped() const { return stopped_; }

    asio::awaitable<void> wait() {
        while (!stopped_) {
            auto [error] = co_await timer_.async_wait(link::use_result);
            if (error && !stopped_) {
                co_return;  // the wait itself was called off
            }
        }
    }

  private:
    bool stopped_ = false;
    asio::steady_timer timer_;
};

}  // namespace kestrum::tools
