#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "link/settings.hpp"
#include "report.hpp"
#include "viewer/store.hpp"

namespace kestrum::tools {

struct SessionRunOptions {
    link::RelaySettings relay;
    std::optional<std::chrono::seconds> duration;  // from the start; none: until the host ends it
    std::optional<std::filesystem::path> snapshot;
    std::optional<std::filesystem::path> save_stream;
    std::chrono::milliseconds poll_period{20};
    // Print the wall-clock time at which each new picture was seen, polled every few ms.
    bool picture_times = false;
    // How long the session thread gets to say goodbye once asked to stop.
    std::chrono::milliseconds end_bound{3000};
};

// Runs one session on its own thread with the viewer's pump, reporting every status text as it
// changes and the statistics once a second while the session runs, until the host or the
// connection ends it, `duration` has passed or `interrupted` says so. Returns the exit status: 0
// when the host accepted and the session ran until it was asked to stop or the host ended it.
// A session thread that does not end within `end_bound` after the stop request ends the process
// (status 1), since it cannot be joined.
int run_connection(viewer::ViewerStore store, std::uint64_t host_id, std::string password,
                   const SessionRunOptions& options, Reporter& reporter,
                   const std::function<bool()>& interrupted);

}  // namespace kestrum::tools
