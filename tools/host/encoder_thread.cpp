#include "encoder_thread.hpp"
#include "link/use_result.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <string>

namespace kestrum::tools {

// A depth of 0 becomes 1, since submit() would otherwise refuse every job. thread_ is declared
// last, so run() starts with all other members built.
EncoderThread::EncoderThread(H264Encoder encoder, const asio::any_io_executor& executor,
                             std::size_t depth)
    : encoder_(std::move(encoder)),
      executor_(executor),
      depth_(std::max<std::size_t>(depth, 1)),
      results_(std::make_shared<Results>(executor, depth_)),
      thread_([this] { run(); }) {}

EncoderThread::~EncoderThread() {
    {
        // Set under the mutex, or run() could test the flag, miss the notify and sleep on,
        // blocking join().
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool EncoderThread::submit(EncodeJob& job) {
    {
        std::lock_guard lock(mutex_);
        // Encoded results still count: at depth 2, a third job is refused until next() takes one
        // back.
        if (in_hand_ >= depth_) {
            return false;
        }
        ++in_hand_;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

asio::awaitable<std::optional<EncodeDone>> EncoderThread::next() {
    auto [error, done] = co_await results_->async_receive(link::use_result);
    if (error) {
        co_return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        --in_hand_;
    }
    co_return std::move(done);
}

void EncoderThread::run() {
    for (;;) {
        EncodeJob job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The screen changed size: the encoder follows the picture, and its first picture at
        // the new size is an IDR picture.
        std::optional<std::string> resize_failed;
        const Picture& picture = job.picture;
        if (auto resized = encoder_.resize(picture.width, picture.height); !resized) {
            resize_failed = "cannot encode pictures of " + std::to_string(picture.width) + "x" +
                            std::to_string(picture.height) + ": " + resized.error();
        }
        if (job.key) {
            encoder_.request_key_frame();
        }
        std::optional<std::string> bitrate_refused;
        if (job.bitrate > 0) {
            if (auto set = encoder_.set_bitrate(job.bitrate); !set) {
                bitrate_refused = set.error();
            }
        }
        const auto started = std::chrono::steady_clock::now();
        EncodeDone done{.picture = {},
                        .captured_at = job.captured_at,
                        .stamp = job.stamp,
                        .cursor = job.cursor,
                        .frame = resize_failed ? std::unexpected(std::move(*resize_failed))
                                               : encoder_.encode(job.picture, job.stamp),
                        .encode_time = {},
                        .bitrate_refused = std::move(bitrate_refused)};
        done.encode_time = std::chrono::steady_clock::now() - started;
        done.picture = std::move(job.picture);
        // The channel holds `depth` results, and no more than that are ever in hand, so the
        // send never finds it full. It is shared with the posted handler, which may run after
        // this object is gone.
        asio::post(executor_, [results = results_, done = std::move(done)]() mutable {
            results->try_send(std::error_code{}, std::move(done));
        });
    }
}

}  // namespace kestrum::tools
