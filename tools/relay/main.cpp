// kestrum-relay: joins viewers to registered hosts and forwards their traffic.

#include <asio.hpp>
#include <cstdio>
#include <iostream>
#include <span>
#include <sstream>

#include "cli/command_line.hpp"
#include "cli/environment.hpp"
#include "relay/config.hpp"
#include "relay/relay_server.hpp"

// The exit status is 2 for a bad command line, 1 when the server cannot be set up, and 0 after
// help, version or an orderly stop.
int main(int argc, char** argv) {
    using namespace kestrum::tools::relay;

    auto command_line = parse_command_line(std::span<const char* const>(argv + 1, argc - 1),
                                           kestrum::tools::cli::process_environment());
    if (!command_line) {
        std::cerr << kestrum::tools::cli::error_text("kestrum-relay", command_line.error());
        return 2;
    }
    if (command_line->action != CommandLineAction::Run) {
        std::cout << (command_line->action == CommandLineAction::ShowHelp ? usage_text()
                                                                          : version_text());
        return 0;
    }

    asio::io_context io;
    auto server = RelayServer::create(io, std::move(command_line->config));
    if (!server) {
        std::cerr << "kestrum-relay: " << server.error() << "\n";
        return 1;
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler runs inside io.run as ordinary code, not in signal context, so it may call into
    // the server. An error means that the wait was cancelled and no signal came.
    signals.async_wait([&](std::error_code error, int) {
        if (!error) {
            (*server)->stop();
        }
    });
    // Without this, writing to a connection whose peer has gone could end the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    (*server)->start();
    // The endpoints are read back from the bound sockets, so a configured port 0 shows the port
    // really taken. The flush gets the line out even when the output is a pipe.
    std::ostringstream ready;
    ready << "kestrum-relay ready tcp=" << (*server)->tcp_endpoint()
          << " udp=" << (*server)->udp_endpoint() << "\n";
    std::cout << ready.str() << std::flush;

    io.run();
    return 0;
}
