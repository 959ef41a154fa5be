// Starting the one session of a process from the connect form, the same for every window
// system: the form's checks, the records handed to the session thread, and what the UI keeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "viewer/input_queue.hpp"
#include "viewer/pump.hpp"
#include "viewer/shared.hpp"
#include "viewer/store.hpp"

namespace kestrum::viewer {

// Starts the session thread with `start`; false when no thread could be started.
using SessionLauncher = std::function<bool(SessionStart start)>;

// run_session_thread on a new thread that is never joined: closing the window waits for the
// network no longer than kByeWait. `on_end`, when given, runs on that thread once the session
// has ended.
bool start_session_thread(SessionStart start, PumpSettings settings,
                          std::function<void()> on_end = {});

// How long a closed window waits for the session to say Bye to the host, after the releases of
// what was held. The pump looks at the stop flag at least once a second.
inline constexpr auto kByeWait = std::chrono::milliseconds(1100);

// Tells the UI thread that the session thread has finished.
class SessionEnd {
  public:
    void mark();
    bool wait_for(std::chrono::milliseconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
};

// The launcher a viewer's window starts its session with: start_session_thread with
// `settings`, marking `end` once the session is over.
SessionLauncher session_launcher(PumpSettings settings, std::shared_ptr<SessionEnd> end);

// Once the window has gone: waits up to kByeWait for the session to end, so that the releases of
// what was held and the Bye reach the host, and where it still runs ends the process at once,
// without the destructors it could race with.
void wait_for_bye(SessionEnd& end);

// What the UI keeps of the session it started: the sending end of its input queue and its stop
// flag.
struct UiSession {
    InputSender input;
    StopFlagHandle stop;
};

// The status when the session's thread cannot be started.
inline constexpr std::string_view kNoSessionThreadText = "Cannot start the session";

// CONNECT pressed with the fields' texts. A failed check, or a launcher that cannot start a
// thread, only replaces the status text; neither gives a session.
std::optional<UiSession> connect_session(std::string_view id_text, std::string_view password_text,
                                         const ViewerStore& store,
                                         const FrameSlotHandle& frame_slot,
                                         const StatusHandle& status, const SessionLauncher& launch);

}  // namespace kestrum::viewer
