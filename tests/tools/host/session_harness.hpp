#pragma once

// An in-process relay, an in-process host and a small viewer, all on loopback, for driving the
// host through whole sessions.

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "desk/session_client.hpp"
#include "host.hpp"
#include "link/relay_link.hpp"
#include "link/settings.hpp"
#include "protocol/session.hpp"
#include "relay/relay_server.hpp"

namespace kestrum::tools::testing {

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct RelaySetup {
    std::filesystem::path data_folder{};  // a folder of its own when empty
    std::string address = "127.0.0.1";
    std::uint16_t tcp_port = 0;  // 0: the system's choice
    std::uint16_t udp_port = 0;
    std::optional<relay::TlsFiles> tls{};
    // Run inside this network namespace (a name under /var/run/netns).
    std::optional<std::string> network_namespace{};
};

// The relay in-process, on a thread of its own; by default on 127.0.0.1 with ports of the
// system's choosing.
class TestRelay {
  public:
    TestRelay() : TestRelay(RelaySetup{}) {}
    // A relay that keeps its registrations in `data_folder` and listens on the given ports.
    TestRelay(const std::filesystem::path& data_folder, std::uint16_t tcp_port,
              std::uint16_t udp_port)
        : TestRelay(
              RelaySetup{.data_folder = data_folder, .tcp_port = tcp_port, .udp_port = udp_port}) {}
    explicit TestRelay(RelaySetup setup);
    ~TestRelay();

    asio::ip::tcp::endpoint tcp() const { return tcp_; }
    asio::ip::udp::endpoint udp() const { return udp_; }
    // Why the relay did not start; empty when it runs.
    const std::string& failure() const { return failure_; }

  private:
    TempFolder data_;
    asio::io_context io_;
    std::unique_ptr<relay::RelayServer> server_;
    asio::ip::tcp::endpoint tcp_;
    asio::ip::udp::endpoint udp_;
    std::string failure_;
    std::thread thread_;
};

struct HostSettings {
    std::string password = "correct horse battery";
    int width = 640;
    int height = 360;
    int fps = 30;
    bool deny = false;
    int bitrate = 4'000'000;
    bool fixed_bitrate = false;
    std::optional<std::filesystem::path> tls_ca{};
    std::optional<std::string> tls_name{};
    std::chrono::milliseconds leave_limit{300};
    std::chrono::milliseconds answer_limit{10'000};
    std::chrono::milliseconds silence_limit{kViewerSilenceLimit};
    // The picture source of each session; the synthetic picture when empty.
    std::function<std::unique_ptr<VideoSource>()> source{};
};

// kestrum-host's run_host on a thread of its own, with its data in `data_folder`.
class TestHost {
  public:
    TestHost(const TestRelay& relay, const std::filesystem::path& data_folder,
             HostSettings settings = {});
    ~TestHost();

    // The ID the relay confirmed; nothing if the host did not get online in time.
    std::optional<std::uint64_t> wait_online(
        std::chrono::milliseconds limit = std::chrono::seconds(15));
    // As on SIGINT; returns once the host has finished.
    void stop();

    std::vector<std::string> input_log_lines() const;
    const HostSettings& settings() const { return settings_; }

  private:
    HostSettings settings_;
    std::filesystem::path input_log_path_;
    asio::io_context io_;
    HostOptions options_;
    std::optional<HostStore> store_;
    std::optional<protocol::Identity> identity_;
    GuessDelays guesses_;
    std::optional<InputLog> input_log_;
    StopSignal stop_;
    std::optional<HostContext> context_;
    std::atomic<std::uint64_t> host_id_{0};
    std::thread thread_;
};

struct ReceivedFrame {
    std::uint32_t frame_id = 0;
    bool key = false;
    std::size_t size = 0;
    std::uint32_t stamp = 0;
    int decoded_width = 0;  // 0 when the decoder gave no picture for it
    int decoded_height = 0;
};

// The viewer's side, built from the link, desk and protocol libraries.
class TestViewer {
  public:
    // `trust` is what a viewer's main would have read for a relay that is not on loopback.
    explicit TestViewer(const TestRelay& relay, link::TlsTrust trust = {});
    ~TestViewer();

    std::expected<void, link::LinkError> connect(std::uint64_t host_id);
    // Handshake and Request, then the host's answer: the opened control message, or the
    // session error with which the answer failed to open. Nothing when the stream ended.
    using Answer = std::optional<std::expected<protocol::ControlMessage, protocol::SessionError>>;
    Answer open_session(std::string_view password);

    // After an Accept: reads video, cursor and control records in the background.
    void start_receiving();
    // Runs until `done` holds or the limit passes; true when it held.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(15));
    void send(const protocol::ControlMessage& message);
    // Closes the relay stream, as a viewer process does when it ends.
    void leave();

    // Whether the relay stream has ended (the pairing was dropped).
    bool stream_ended() const { return stream_ended_; }
    // How the relay stream ended during the opening (a refusal names its reason).
    std::optional<link::LinkError> opening_error() const { return opening_error_; }
    const std::vector<ReceivedFrame>& frames() const { return frames_; }
    const std::vector<protocol::ControlMessage>& control() const { return control_; }
    const std::vector<protocol::CursorPosition>& cursors() const { return cursors_; }
    std::size_t dropped_frames() const { return dropped_; }
    std::size_t rejected_datagrams() const { return rejected_; }

  private:
    using ConnectResult = std::expected<link::RelayLink, link::LinkError>;
    asio::awaitable<void> do_connect(std::shared_ptr<std::optional<ConnectResult>> result);
    asio::awaitable<Answer> exchange(std::string password);
    asio::awaitable<void> send_message(protocol::ControlMessage message,
                                       std::shared_ptr<bool> sent);
    asio::awaitable<void> read_control();
    asio::awaitable<void> read_media();

    asio::io_context io_;
    asio::ip::tcp::endpoint relay_tcp_;
    asio::ip::udp::endpoint relay_udp_;
    link::TlsTrust trust_;
    std::uint64_t host_id_ = 0;
    std::optional<link::RelayLink> link_;
    std::optional<protocol::Session> session_;
    protocol::Identity identity_;
    bool stream_ended_ = false;
    std::optional<link::LinkError> opening_error_;
    std::vector<ReceivedFrame> frames_;
    std::vector<protocol::ControlMessage> control_;
    std::vector<protocol::CursorPosition> cursors_;
    std::size_t dropped_ = 0;
    std::size_t rejected_ = 0;
    std::unique_ptr<struct ViewerDecoder> decoder_;
};

}  // namespace kestrum::tools::testing
