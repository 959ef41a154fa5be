#include "viewer/launch.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "viewer/form.hpp"
#include "viewer/pump.hpp"

namespace kestrum::viewer {

bool start_session_thread(SessionStart start, PumpSettings settings, std::function<void()> on_end) {
    try {
        // Mutable, so the captures can be moved on into run_session_thread; the InputReceiver
        // inside `start` cannot be copied.
        std::thread([start = std::move(start), settings = std::move(settings),
                     on_end = std::move(on_end)]() mutable {
            run_session_thread(std::move(start), std::move(settings));
            if (on_end) {
                on_end();
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void SessionThreads::started() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void SessionThreads::finished() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    finished_changed_.notify_all();
}

bool SessionThreads::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return finished_changed_.wait_for(lock, limit, [this] { return running_ <= 0; });
}

SessionLauncher session_launcher(PumpSettings settings, std::shared_ptr<SessionThreads> threads) {
    return [settings = std::move(settings), threads = std::move(threads)](SessionStart start) {
        threads->started();
        if (!start_session_thread(std::move(start), settings, [threads] { threads->finished(); })) {
            threads->finished();
            return false;
        }
        return true;
    };
}

void wait_for_bye(SessionThreads& threads) {
    if (!threads.wait_for(kByeWait)) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

std::optional<UiSession> connect_session(std::string_view id_text, std::string_view password_text,
                                         const ViewerStore& store,
                                         const FrameSlotHandle& frame_slot,
                                         const StatusHandle& status,
                                         const SessionLauncher& launch) {
    auto request = check_connect(id_text, password_text);
    if (!request) {
        set_status(*status, request.error());
        return std::nullopt;
    }
    auto stop = std::make_shared<StopFlag>();
    auto [sender, receiver] = make_input_queue();
    SessionStart start{
        .store = store,
        .host_id = request->host_id,
        .password = std::move(request->password),
        .frame_slot = frame_slot,
        .status = status,
        .input = std::move(receiver),
        .stop = stop,
    };
    if (!launch || !launch(std::move(start))) {
        set_status(*status, kNoSessionThreadText);
        return std::nullopt;
    }
    return UiSession{std::move(sender), std::move(stop)};
}

bool session_over(const InputSender& input, Guarded<SharedStatus>& status) {
    return input.receiver_gone() ||
           status.with([](const SharedStatus& record) { return record.ended; });
}

bool call_off_connecting(const StopFlagHandle& stop, Guarded<SharedStatus>& status) {
    const bool connecting =
        status.with([](const SharedStatus& record) { return !record.accepted && !record.ended; });
    if (!stop || !connecting) {
        return false;
    }
    stop->raise();
    return true;
}

}  // namespace kestrum::viewer
