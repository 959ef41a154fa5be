#include "viewer/decode_thread.hpp"

namespace kestrum::viewer {

DecodeThread::~DecodeThread() {
    asio::post(thread_, [decoder = std::move(decoder_)]() mutable { decoder.reset(); });
    thread_.join();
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
