// The session's decoder on a thread apart from the pump's, its own or one the window's sessions
// share. While a picture decodes, the pump's thread stays free to read datagrams the moment they
// come: the time each is read is what the receive reports' queue delay is made of, and a
// datagram left in the socket behind a slow decode (Media Foundation under Wine takes tens of
// milliseconds now and then) would read as a queue on the way from the host, and the host would
// cut its bitrate for nothing.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "codec/h264.hpp"
#include "viewer/pump.hpp"

namespace kestrum::viewer {

class DecodeThread {
  public:
    // On `shared`, a thread of one that other sessions decode on too (one after another), or on a
    // thread of its own when that is null.
    explicit DecodeThread(std::shared_ptr<asio::thread_pool> shared = {});
    DecodeThread(const DecodeThread&) = delete;
    DecodeThread& operator=(const DecodeThread&) = delete;
    // Lets the decoder go on its thread, after whatever job is still running there, and returns
    // once it is gone.
    ~DecodeThread();

    // Makes the decoder on the thread, which it then belongs to.
    asio::awaitable<std::expected<void, std::string>> start(const DecoderFactory& make_decoder);

    // Runs `job(decoder)` on the thread and resumes the caller on its own executor with the
    // result, or throws there what the job threw. Jobs never overlap: the caller awaits each
    // before it hands over the next.
    template <class Result, class Job>
    asio::awaitable<Result> run(Job job) {
        auto on_thread = [this, job = std::move(job)]() mutable { return job(*decoder_); };
        co_return co_await on_own_thread<Result>(std::move(on_thread));
    }

  private:
    template <class Result, class Job>
    asio::awaitable<Result> on_own_thread(Job job) {
        auto caller = co_await asio::this_coro::executor;
        auto initiation = [this, caller](auto handler, Job work) {
            asio::post(*thread_, [handler = std::move(handler), work = std::move(work),
                                  guard = asio::make_work_guard(caller)]() mutable {
                // What the job throws is thrown in the caller, as if the job had run there:
                // left on this thread it would end the process.
                std::exception_ptr thrown;
                Result result{};
                try {
                    result = work();
                } catch (...) {
                    thrown = std::current_exception();
                }
                asio::post(guard.get_executor(), [handler = std::move(handler), thrown,
                                                  result = std::move(result)]() mutable {
                    std::move(handler)(thrown, std::move(result));
                });
            });
        };
        // Named, not a temporary of the co_await expression (see carry_out in pump_running).
        auto operation =
            asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
                std::move(initiation), asio::use_awaitable, std::move(job));
        co_return co_await std::move(operation);
    }

    std::shared_ptr<asio::thread_pool> thread_;
    std::unique_ptr<codec::H264Decoder> decoder_;
};

}  // namespace kestrum::viewer
