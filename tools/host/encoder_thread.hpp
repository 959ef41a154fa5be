#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>

#include "h264_encoder.hpp"
#include "picture.hpp"
#include "video_source.hpp"

namespace kestrum::tools {

// A captured picture on its way to the encoder, with what belongs to its moment.
struct EncodeJob {
    Picture picture;
    std::chrono::steady_clock::time_point captured_at;
    std::uint32_t stamp = 0;
    bool key = false;  // encode as an IDR picture
    int bitrate = 0;   // the bitrate from this picture on; 0 keeps the encoder's
    CursorState cursor;
};

// The encoder's answer; the picture comes back so that its planes can be filled again.
struct EncodeDone {
    Picture picture;
    std::chrono::steady_clock::time_point captured_at;
    std::uint32_t stamp = 0;
    CursorState cursor;
    std::expected<EncodedFrame, std::string> frame;
    std::chrono::steady_clock::duration encode_time{};
    // Why the job's bitrate was not taken; the picture was encoded at the one before.
    std::optional<std::string> bitrate_refused;
};

// Runs the encoder on a thread of its own, so that the session's thread captures the next
// picture and sends the previous one while this one is encoded. Jobs are encoded in the order
// given and their results come back in that order on the executor given here.
class EncoderThread {
  public:
    EncoderThread(H264Encoder encoder, const asio::any_io_executor& executor,
                  std::size_t depth = 2);
    ~EncoderThread();  // finishes the picture in hand, drops the others and joins

    EncoderThread(const EncoderThread&) = delete;
    EncoderThread& operator=(const EncoderThread&) = delete;

    // Hands a picture over; false (and the job untouched) while `depth` are still in hand.
    bool submit(EncodeJob& job);

    // The next result; nothing when the wait was called off.
    asio::awaitable<std::optional<EncodeDone>> next();

  private:
    using Results = asio::experimental::channel<void(std::error_code, EncodeDone)>;

    void run();

    H264Encoder encoder_;
    asio::any_io_executor executor_;
    std::size_t depth_;
    std::shared_ptr<Results> results_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<EncodeJob> jobs_;
    std::size_t in_hand_ = 0;  // submitted and not yet taken back through next()
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kestrum::tools
