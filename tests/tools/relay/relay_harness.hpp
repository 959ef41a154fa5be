#pragma once

// An in-process relay on ephemeral loopback ports, and small blocking clients that speak to
// it byte by byte.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/host_relay.hpp"
#include "protocol/identity.hpp"
#include "protocol/relay.hpp"
#include "protocol/relay_proof.hpp"
#include "relay/relay_server.hpp"

namespace kestrum::tools::relay::testing {

using protocol::Bytes;
using protocol::ByteView;
using protocol::RelayMessage;

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs a RelayServer on its own thread.
class RunningRelay {
  public:
    explicit RunningRelay(RelayConfig config);
    ~RunningRelay();

    asio::ip::tcp::endpoint tcp() const { return tcp_; }
    asio::ip::udp::endpoint udp() const { return udp_; }
    RelayStats stats() const { return server_->stats(); }

  private:
    asio::io_context io_;
    std::unique_ptr<RelayServer> server_;
    asio::ip::tcp::endpoint tcp_;
    asio::ip::udp::endpoint udp_;
    std::thread thread_;
};

// The event lines a relay wrote, kept for inspection.
class LogCapture {
  public:
    common::LogSink sink();
    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A blocking TCP client with a read time-out, so a broken relay fails a test instead of
// hanging it.
class StreamClient {
  public:
    // `source`, when given, is the loopback address (127.0.0.x) to connect from.
    explicit StreamClient(const asio::ip::tcp::endpoint& relay, int receive_buffer = 0,
                          const std::string& source = {});
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    void send(const RelayMessage& message);
    void send_raw(ByteView bytes);
    // The next message, or a description of why none came (closed, time-out, undecodable).
    std::expected<RelayMessage, std::string> receive();
    // The same, host messages included.
    std::expected<protocol::HostRelayMessage, std::string> receive_host();
    void send_host(const protocol::HostRelayMessage& message);
    // True when the relay ends the stream (after discarding whatever it still sends).
    bool wait_closed();
    void close();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    protocol::HostRelayDecoder decoder_;
    std::vector<protocol::HostRelayMessage> pending_;
};

// A host with its own key pair: Hello, challenge, answer. With a `hello_version` it opens
// with HostHello of that version (true: version 1) instead of Hello{Host}.
struct HostClient {
    explicit HostClient(const asio::ip::tcp::endpoint& relay,
                        protocol::Identity own_identity = protocol::Identity::generate(),
                        const std::string& source = {}, std::uint8_t hello_version = 0)
        : stream(relay, 0, source),
          identity(own_identity),
          extended(hello_version > 0),
          version(hello_version) {}

    // The relay's answer to a registration or a resumption.
    RelayMessage register_anew();
    RelayMessage resume(std::uint64_t host_id);
    // Registers and expects HostRegistered.
    std::uint64_t registered_id();

    StreamClient stream;
    protocol::Identity identity;
    bool extended;  // opens with HostHello instead of Hello{Host}
    std::uint8_t version;
};

// A viewer that has said Hello and Connect.
std::unique_ptr<StreamClient> connect_viewer(const asio::ip::tcp::endpoint& relay,
                                             std::uint64_t host_id, const std::string& source = {});
// The same with a 4 KiB receive buffer, for a viewer that stops reading: its buffers fill
// after a few kilobytes.
std::unique_ptr<StreamClient> connect_small_buffer_viewer(const asio::ip::tcp::endpoint& relay,
                                                          std::uint64_t host_id);

// A viewer joined to a host; returns the pairing token after checking both sides saw it.
protocol::PairingToken pair_viewer(StreamClient& viewer, HostClient& host);

// A blocking UDP socket on loopback with a read time-out.
class DatagramClient {
  public:
    DatagramClient();
    ~DatagramClient();
    void send_to(const asio::ip::udp::endpoint& to, ByteView bytes);
    std::expected<Bytes, std::string> receive();
    // Whether a datagram is waiting right now.
    bool has_pending();

  private:
    int fd_ = -1;
};

// Polls `condition` until it holds or a generous limit passes.
bool eventually(const std::function<bool()>& condition);

RelayConfig test_config(const std::filesystem::path& data_dir, LogCapture* log = nullptr);

Bytes pattern_bytes(std::size_t size, std::uint8_t seed);

}  // namespace kestrum::tools::relay::testing
