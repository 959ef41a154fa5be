// Starting a session from the connect form, the same for every window system: the form's checks,
// the records handed to the session thread, what the UI keeps, and when the form comes back.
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

// Tells the UI thread whether session threads are still running. A window starts one session
// after another, and one that has ended may still be shutting its decoder and link down when
// the next starts.
class SessionThreads {
  public:
    void started();
    void finished();
    // True once none runs, false when one still runs after `limit`.
    bool wait_for(std::chrono::milliseconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable finished_changed_;
    int running_ = 0;
};

// The launcher a viewer's window starts its sessions with: start_session_thread with
// `settings`, counted in `threads` while it runs.
SessionLauncher session_launcher(PumpSettings settings, std::shared_ptr<SessionThreads> threads);

// Once the window has gone: waits up to kByeWait for the sessions to end, so that the releases of
// what was held and the Bye reach the host, and where one still runs ends the process at once,
// without the destructors it could race with.
void wait_for_bye(SessionThreads& threads);

// What the UI keeps of the session it started: the sending end of its input queue and its stop
// flag.
struct UiSession {
    InputSender input;
    StopFlagHandle stop;
};

// The status when the session's thread cannot be started.
inline constexpr std::string_view kNoSessionThreadText = "Cannot start the session";

// CONNECT pressed with the fields' texts. A failed check, or a launcher that cannot start a
// thread, only replaces the status text; neither gives a session. Otherwise the status stays as
// it is (kInitialStatusText: each session has a status of its own) until the session writes its
// own, with no text of its own in between.
std::optional<UiSession> connect_session(std::string_view id_text, std::string_view password_text,
                                         const ViewerStore& store,
                                         const FrameSlotHandle& frame_slot,
                                         const StatusHandle& status, const SessionLauncher& launch);

// Whether the session is over, however it ended (refused, lost, the host's Bye): its pump has
// marked the status ended or let its input queue go. The window then gives control back and
// shows the form again, its fields as they were, the status telling how the session ended.
// A session that has ended may still store a picture or write its status while it shuts down,
// so the window gives each later session a frame slot and a status of its own.
bool session_over(const InputSender& input, Guarded<SharedStatus>& status);

// Esc pressed while the session is connecting (neither accepted by the host nor ended): the
// attempt is called off by raising its stop flag, and true is returned. The pump then ends at
// once with kCancelledText, and the form comes back as after any end. Once the host has
// accepted, false: Esc keeps its meaning (giving control back).
bool call_off_connecting(const StopFlagHandle& stop, Guarded<SharedStatus>& status);

}  // namespace kestrum::viewer
