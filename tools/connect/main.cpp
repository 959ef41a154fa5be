// kestrum-connect: the viewer without a window. Connects to a host through the relay with the
// viewer's own session pump and key store, and prints what the viewer would show.

#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.hpp"
#include "options.hpp"
#include "password_input.hpp"
#include "protocol/identity.hpp"
#include "report.hpp"
#include "session_runner.hpp"
#include "viewer/form.hpp"
#include "viewer/settings.hpp"
#include "viewer/store.hpp"

namespace {

using namespace kestrum;
using namespace kestrum::tools;

volatile std::sig_atomic_t interrupted = 0;

extern "C" void note_interrupt(int) {
    interrupted = 1;
}

// The first SIGINT or SIGTERM ends the session as --seconds does; a second one ends the
// process at once.
void end_cleanly_on_signals() {
    struct sigaction on_signal {};
    on_signal.sa_handler = note_interrupt;
    on_signal.sa_flags = SA_RESETHAND;
    sigemptyset(&on_signal.sa_mask);
    sigaction(SIGINT, &on_signal, nullptr);
    sigaction(SIGTERM, &on_signal, nullptr);
}

int forget(std::string_view id_text, Reporter& reporter) {
    auto host_id = protocol::parse_host_id(id_text);
    if (!host_id) {
        reporter.status(viewer::kBadIdText);
        return 1;
    }
    // Only the pins file is touched: forgetting a host creates no identity.
    const auto dir = viewer::data_dir();
    if (!dir) {
        std::fprintf(stderr, "kestrum-connect: %s\n",
                     viewer::store_error_text(dir.error()).c_str());
        return 1;
    }
    viewer::PinMap pins;
    auto removed = viewer::forget_pin(*dir, pins, *host_id);
    if (!removed) {
        std::fprintf(stderr, "kestrum-connect: %s\n",
                     viewer::store_error_text(removed.error()).c_str());
        return 1;
    }
    if (!*removed) {
        std::fprintf(stderr, "kestrum-connect: no key is pinned for %llu\n",
                     static_cast<unsigned long long>(*host_id));
        return 1;
    }
    std::fprintf(stderr, "kestrum-connect: forgot the key pinned for %llu\n",
                 static_cast<unsigned long long>(*host_id));
    return 0;
}

int connect_to_host(const ConnectOptions& options, Reporter& reporter) {
    // A bad ID is reported before anyone is asked for a password.
    if (!protocol::parse_host_id(options.host_id_text)) {
        reporter.status(viewer::kBadIdText);
        return 1;
    }
    const auto password = read_password().value_or("");
    auto request = viewer::check_connect(options.host_id_text, password);
    if (!request) {
        reporter.status(request.error());
        return 1;
    }
    const auto dir = viewer::data_dir();
    if (!dir) {
        std::fprintf(stderr, "kestrum-connect: %s\n",
                     viewer::store_error_text(dir.error()).c_str());
        return 1;
    }
    auto store = viewer::open_store(*dir);
    if (!store) {
        std::fprintf(stderr, "kestrum-connect: %s\n",
                     viewer::store_open_failure_text(*dir, store.error()).c_str());
        return 1;
    }

    SessionRunOptions run;
    run.relay = viewer::relay_settings_from_environment();
    if (options.seconds) {
        run.duration = std::chrono::seconds(*options.seconds);
    }
    run.snapshot = options.snapshot;
    run.save_stream = options.save_stream;
    run.picture_times = options.picture_times;
    if (run.picture_times) {
        run.poll_period = std::chrono::milliseconds(2);
    }
    end_cleanly_on_signals();
    return run_connection(std::move(*store), request->host_id, std::move(request->password), run,
                          reporter, [] { return interrupted != 0; });
}

int run(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = parse_connect_options(args);
    if (!options) {
        std::fputs(cli::error_text("kestrum-connect", options.error()).c_str(), stderr);
        return 1;
    }
    if (options->help || options->version) {
        std::fputs((options->help ? connect_usage_text() : connect_version_text()).c_str(), stdout);
        return 0;
    }
    Reporter reporter(stdout, options->json);
    if (options->forget) {
        return forget(*options->forget, reporter);
    }
    return connect_to_host(*options, reporter);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return run(argc, argv);
}
