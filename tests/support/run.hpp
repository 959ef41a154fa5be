#pragma once

// Drives a coroutine on a test's io_context until it has finished, leaving whatever else runs
// there (fake servers) where it stands.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace kestrum::testing {

// Runs handlers until `done()` holds; throws when that takes longer than `guard`, so that a
// broken test fails instead of hanging.
template <typename Done>
void run_until(asio::io_context& io, Done done,
               std::chrono::seconds guard = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    io.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            throw std::runtime_error("test coroutine did not finish");
        }
        io.run_one_for(std::chrono::milliseconds(50));
        if (io.stopped()) {
            io.restart();
        }
    }
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool finished = false;
    // The result goes straight into `result`: co_spawn's own completion would need T to be
    // default-constructible.
    auto store = [](asio::awaitable<T> awaited, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(awaited));
    };
    asio::co_spawn(io, store(std::move(task), result), [&](std::exception_ptr error) {
        failure = error;
        finished = true;
    });
    run_until(io, [&] { return finished; });
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

inline void run(asio::io_context& io, asio::awaitable<void> task) {
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
        failure = error;
        finished = true;
    });
    run_until(io, [&] { return finished; });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace kestrum::testing
