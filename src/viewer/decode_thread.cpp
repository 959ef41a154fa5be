#include "viewer/decode_thread.hpp"

#include <future>

namespace kestrum::viewer {

DecodeThread::DecodeThread(std::shared_ptr<asio::thread_pool> shared)
    : thread_(shared ? std::move(shared) : std::make_shared<asio::thread_pool>(1)) {}

DecodeThread::~DecodeThread() {
    std::promise<void> released;
    std::future<void> done = released.get_future();
    asio::post(*thread_, [decoder = std::move(decoder_), &released]() mutable {
        decoder.reset();
        released.set_value();
    });
    done.wait();
    // A thread of its own is joined when the last reference goes, here or with the caller's.
}

asio::awaitable<std::expected<void, std::string>> DecodeThread::start(
    const DecoderFactory& make_decoder) {
    using Started = std::expected<void, std::string>;
    auto make = [this, &make_decoder]() -> Started {
        auto decoder = make_decoder();
        if (!decoder) {
            return std::unexpected(std::move(decoder.error()));
        }
        decoder_ = std::move(*decoder);
        return {};
    };
    co_return co_await on_own_thread<Started>(std::move(make));
}

}  // namespace kestrum::viewer
