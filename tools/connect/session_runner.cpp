#include "session_runner.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "output_file.hpp"
#include "snapshot.hpp"
#include "stream_recorder.hpp"
#include "viewer/input_queue.hpp"
#include "viewer/pump.hpp"
#include "viewer/shared.hpp"

namespace kestrum::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHostEndedText = "Disconnected";

struct StatusCopy {
    std::string text;
    Statistics statistics;
};

// Text and figures are copied out in one guarded access, so they belong to the same moment and the
// printing happens outside it.
StatusCopy copy_status(viewer::Guarded<viewer::SharedStatus>& status) {
    return status.with([](const viewer::SharedStatus& s) {
        const desk::SessionStatistics& period = s.period;
        Statistics statistics{.fps = period.fps,
                              .kbps = period.kbps,
                              .ms = s.ms,
                              .lost = period.lost,
                              .failed_decodes = period.failed_decodes,
                              .decode_us = period.decode_us,
                              .latency = std::nullopt};
        if (period.latency) {
            statistics.latency =
                Latency{period.latency->p50, period.latency->p95, period.latency->p99};
        }
        return StatusCopy{s.text, statistics};
    });
}

// Prints status texts as they change and the statistics once a second while the session runs.
class StatusWatch {
  public:
    explicit StatusWatch(Reporter& reporter) : reporter_(reporter) {}

    void look(viewer::Guarded<viewer::SharedStatus>& status, Clock::time_point now) {
        auto current = copy_status(status);
        // shown_ starts as the initial status text, so that text is not printed unless another one
        // came first.
        if (current.text != shown_) {
            shown_ = current.text;
            reporter_.status(shown_);
            // The first statistics line is due one second after acceptance is first seen;
            // accepted_ keeps the schedule from being started again.
            if (shown_ == viewer::kAcceptedText && !accepted_) {
                accepted_ = true;
                next_statistics_ = now + std::chrono::seconds(1);
            }
        }
        if (running() && now >= next_statistics_) {
            reporter_.statistics(current.statistics);
            // Advancing from the due time rather than from now keeps late polls from adding up:
            // due at 11.00 s and printed at 11.01 s, the next line is still due at 12.00 s.
            next_statistics_ += std::chrono::seconds(1);
        }
    }

    const std::string& shown() const { return shown_; }
    bool running() const { return shown_ == viewer::kAcceptedText; }

  private:
    Reporter& reporter_;
    std::string shown_{viewer::kInitialStatusText};
    bool accepted_ = false;
    Clock::time_point next_statistics_{};
};

// Passes the given status through, unless a requested snapshot cannot be written, which turns it
// into 1.
int finish_snapshot(viewer::Guarded<viewer::FrameSlot>& slot, const SessionRunOptions& options,
                    int status) {
    if (!options.snapshot) {
        return status;
    }
    if (auto written = write_snapshot(slot, *options.snapshot); !written) {
        std::fprintf(stderr, "kestrum-connect: %s\n", written.error().c_str());
        return 1;
    }
    return status;
}

}  // namespace

int run_connection(viewer::ViewerStore store, std::uint64_t host_id, std::string password,
                   const SessionRunOptions& options, Reporter& reporter,
                   const std::function<bool()>& interrupted) {
    auto status = viewer::make_status();
    auto slot = viewer::make_frame_slot();
    auto stop = std::make_shared<viewer::StopFlag>();
    // The sender stays alive for the whole session: dropping it would end the session quietly.
    auto [input, input_receiver] = viewer::make_input_queue();
    auto finished = std::make_shared<std::atomic<bool>>(false);

    // A path the snapshot cannot be written to fails now, not once the session is over.
    if (options.snapshot) {
        if (auto writable = check_output_path(*options.snapshot); !writable) {
            std::fprintf(stderr, "kestrum-connect: %s\n", writable.error().c_str());
            return 1;
        }
    }
    std::shared_ptr<StreamRecorder> recorder;
    if (options.save_stream) {
        auto opened = StreamRecorder::open(*options.save_stream);
        if (!opened) {
            std::fprintf(stderr, "kestrum-connect: %s\n", opened.error().c_str());
            return 1;
        }
        recorder = std::move(*opened);
    }

    viewer::SessionStart start{
        std::move(store),          host_id, std::move(password), slot, status,
        std::move(input_receiver), stop};
    std::thread session;
    try {
        viewer::PumpSettings settings;
        settings.relay = options.relay;
        if (recorder) {
            settings.make_decoder = recording(recorder, std::move(settings.make_decoder));
        }
        session = std::thread(
            [start = std::move(start), settings = std::move(settings), finished]() mutable {
                viewer::run_session_thread(std::move(start), std::move(settings));
                finished->store(true);
            });
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "kestrum-connect: no session thread: %s\n", error.what());
        return 1;
    }

    const auto started = Clock::now();
    StatusWatch watch(reporter);
    std::optional<Clock::time_point> give_up;
    std::uint64_t shown_serial = 0;
    while (!finished->load()) {
        const auto now = Clock::now();
        watch.look(*status, now);
        if (options.picture_times) {
            const auto serial = slot->with([](const viewer::FrameSlot& s) { return s.serial; });
            if (serial != shown_serial) {
                shown_serial = serial;
                const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch());
                std::printf("{\"picture_ms\":%lld}\n", static_cast<long long>(wall.count()));
                std::fflush(stdout);
            }
        }
        if (!give_up &&
            (interrupted() || (options.duration && now - started >= *options.duration))) {
            stop->raise();
            give_up = now + options.end_bound;
        }
        if (give_up && now >= *give_up) {
            break;
        }
        std::this_thread::sleep_for(options.poll_period);
    }
    watch.look(*status, Clock::now());

    if (!finished->load()) {
        std::fprintf(stderr, "kestrum-connect: the session did not end in time\n");
        if (recorder) {
            recorder->abandon();
        }
        (void)finish_snapshot(*slot, options, 1);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    session.join();
    if (recorder) {
        if (auto saved = recorder->finish(); !saved) {
            std::fprintf(stderr, "kestrum-connect: %s\n", saved.error().c_str());
            (void)finish_snapshot(*slot, options, 1);
            return 1;
        }
    }

    if (watch.shown() == viewer::kHostKeyChangedText) {
        // The way forward, for a host that was really set up again; only its owner can say so.
        std::fprintf(stderr,
                     "kestrum-connect: if the host's owner confirms that it was set up again, "
                     "'kestrum-connect --forget %llu' removes the old pin\n",
                     static_cast<unsigned long long>(host_id));
    }
    const bool asked_to_stop = give_up.has_value();
    const bool ran = (watch.running() && asked_to_stop) || watch.shown() == kHostEndedText;
    return finish_snapshot(*slot, options, ran ? 0 : 1);
}

}  // namespace kestrum::tools
