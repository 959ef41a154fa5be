// Starting the one session of a process from the connect form, the same for every window
// system: the form's checks, the records handed to the session thread, and what the UI keeps.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "viewer/input_queue.hpp"
#include "viewer/pump.hpp"
#include "viewer/shared.hpp"
#include "viewer/store.hpp"

namespace kestrum::viewer {

// Starts the session thread with `start`; false when no thread could be started.
using SessionLauncher = std::function<bool(SessionStart start)>;

// run_session_thread on a new thread that is never joined: closing the window must not wait
// for the network. `on_end`, when given, runs on that thread once the session has ended.
bool start_session_thread(SessionStart start, PumpSettings settings,
                          std::function<void()> on_end = {});

// What the UI keeps of the session it started: the sending end of its input queue and its stop
// flag.
struct UiSession {
    InputSender input;
    StopFlagHandle stop;
};

// CONNECT pressed with the fields' texts. A failed check only replaces the status text, and a
// launcher that cannot start a thread leaves everything as it was; neither gives a session.
std::optional<UiSession> connect_session(std::string_view id_text, std::string_view password_text,
                                         const ViewerStore& store,
                                         const FrameSlotHandle& frame_slot,
                                         const StatusHandle& status, const SessionLauncher& launch);

}  // namespace kestrum::viewer
