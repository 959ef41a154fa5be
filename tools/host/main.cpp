// kestrum-host: registers with the relay under its own key and serves one viewer at a time
// with an H.264 picture, a cursor, and a log of the input it receives.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_line.hpp"
#include "event_log.hpp"
#include "host.hpp"
#include "host_store.hpp"
#include "link/connect.hpp"
#include "link/tls.hpp"
#include "options.hpp"
#include "password.hpp"
#include "video_source.hpp"

namespace {

using namespace kestrum::tools;

// Returns null when the source cannot be opened, which callers must check. It is called once at
// start-up as a trial and again for each session.
std::unique_ptr<VideoSource> make_source(const HostOptions& options) {
    if (options.source == SourceKind::Synthetic) {
        return std::make_unique<SyntheticSource>(options.width, options.height);
    }
    if (options.source == SourceKind::Desktop) {
        return std::make_unique<DesktopSource>(options.width, options.height, options.fps);
    }
    return make_x11_source();
}

// Returns 2 for settings or a password that cannot be used, 1 when the folder, key, log, picture
// source or running host fails, and 0 for help, version and an ordinary stop. Everything that can
// fail for good is tried before the event loop starts, so those errors show at once.
int run(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto environment = process_environment();
    auto options = parse_options(args, environment);
    if (!options) {
        std::fputs(cli::error_text("kestrum-host", options.error()).c_str(), stderr);
        return 2;
    }
    // Answered before the checks below, so help and version need no TLS settings, password or data
    // folder.
    if (options->help || options->version) {
        std::fputs((options->help ? usage_text() : version_text()).c_str(), stdout);
        return 0;
    }
    // Both values must be present for a relay that is not on loopback; the next check dereferences
    // them in its message without testing them again.
    if (!kestrum::link::is_loopback_relay(options->relay.address()) &&
        (!options->tls_ca || !options->tls_name)) {
        std::fputs(
            "kestrum-host: a relay not on loopback needs KESTRUM_TLS_CA and "
            "KESTRUM_TLS_NAME (or --tls-ca and --tls-name)\n",
            stderr);
        return 2;
    }
    // The configuration built here is thrown away; only whether it can be built matters.
    if (!kestrum::link::is_loopback_relay(options->relay.address()) &&
        !kestrum::link::tls_client_config({options->tls_name, options->tls_ca})) {
        // Nothing to wait for: retrying would not make the file readable.
        std::fprintf(stderr,
                     "kestrum-host: cannot check the relay with %s and the name %s: the file must "
                     "be readable PEM with at least one certificate, the name a DNS name or IP "
                     "address\n",
                     options->tls_ca->c_str(), options->tls_name->c_str());
        return 2;
    }

    auto password = choose_password(environment("KESTRUM_HOST_PASSWORD"));
    ::unsetenv("KESTRUM_HOST_PASSWORD");  // nothing started from here needs to see it
    if (!password) {
        std::fprintf(stderr, "kestrum-host: %s\n", password.error().c_str());
        return 2;
    }

    auto folder = options->data_folder
                      ? std::expected<std::filesystem::path, std::string>(*options->data_folder)
                      : default_data_folder(environment);
    if (!folder) {
        std::fprintf(stderr, "kestrum-host: %s\n", folder.error().c_str());
        return 1;
    }
    auto store = HostStore::open(*folder);
    if (!store) {
        std::fprintf(stderr, "kestrum-host: %s\n", store.error().c_str());
        return 1;
    }
    auto seed = store->load_or_create_key();
    if (!seed) {
        std::fprintf(stderr, "kestrum-host: %s\n", seed.error().c_str());
        return 1;
    }
    const auto identity = kestrum::protocol::Identity::from_secret(*seed);

    // Declared outside the block that opens it because the context keeps a plain pointer to it for
    // the whole run.
    std::optional<InputLog> input_log;
    if (options->input_log) {
        auto opened = InputLog::open(*options->input_log);
        if (!opened) {
            std::fprintf(stderr, "kestrum-host: %s\n", opened.error().c_str());
            return 1;
        }
        input_log.emplace(std::move(*opened));
    }
    // A trial only: this source is destroyed at once, and each session opens its own through the
    // context. A display that cannot be opened is thus reported at start-up and not to the first
    // viewer.
    if (!make_source(*options)) {
        std::fputs("kestrum-host: the picture source cannot be opened\n", stderr);
        return 1;
    }

    asio::io_context io;
    StopSignal stop(io.get_executor());
    GuessDelays guesses;
    // The log pointer and the options captured by make_source refer to locals of this function,
    // which stay alive until io.run() has returned.
    HostContext context{
        .options = *options,
        .identity = identity,
        .password = password->text,
        .guesses = guesses,
        .input_log = input_log ? &*input_log : nullptr,
        .stop = stop,
        .make_source = [&options] { return make_source(*options); },
    };

    // The first signal ends the session politely; a second one ends the process at once, for a
    // relay that no longer takes what the host writes.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // A cancelled wait arrives here as an error and must not count as a signal. The second wait is
    // started only from inside the first handler, so _Exit, which skips destructors and buffered
    // output, takes two signals.
    signals.async_wait([&](std::error_code error, int) {
        if (error) {
            return;
        }
        stop.trigger();
        signals.async_wait([](std::error_code second_error, int) {
            if (!second_error) {
                std::_Exit(1);
            }
        });
    });

    // run_host reports the ID after every reconnect, but it is printed again only when it differs
    // from the last one. The empty optional equals no ID, so the first is printed.
    std::optional<std::uint64_t> announced;
    auto on_online = [&](std::uint64_t host_id) {
        if (announced == host_id) {
            return;
        }
        announced = host_id;
        std::printf("%s\n", format_host_id(host_id).c_str());
        if (password->generated) {
            std::printf("Password: %s\n", password->text.c_str());
        }
        // Output to a pipe is buffered, so without the flush a program waiting for the ID might
        // not see it while the host runs.
        std::fflush(stdout);
    };

    int status = 0;
    log_event("data folder " + store->folder().string());
    asio::co_spawn(io, run_host(context, *store, on_online), [&](std::exception_ptr failure) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                log_event(std::string("stopped by an error: ") + e.what());
            }
            status = 1;
        }
        // The pending signal wait is work for the io_context and would keep io.run() from
        // returning after the host has finished.
        signals.cancel();
    });
    io.run();
    log_event("stopped");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a connection the other side has closed can raise SIGPIPE, which by default ends
    // the process; when ignored, the write returns an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    return run(argc, argv);
}
