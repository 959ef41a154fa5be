#include "session_harness.hpp"
#include "link/use_result.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "h264_decoder.hpp"

namespace kestrum::tools::testing {

namespace {

using link::use_result;

}  // namespace

// Datagrams go into the assembler, and each frame it completes goes on to the decoder. TestViewer
// holds this through a unique_ptr, so its destructor has to stay where the type is complete.
struct ViewerDecoder {
    protocol::FrameAssembler assembler;
    TestDecoder decoder;
};

TempFolder::TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrum-host-e2e.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the pattern must be a mutable
    // string.
    path_ = ::mkdtemp(pattern.data());
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// ---- relay ----

TestRelay::TestRelay(RelaySetup setup) {
    // Holds the constructor back until the thread has either set failure_ or stored the server and
    // its endpoints. Each early return must fulfil the promise first, or ready.wait() would not
    // see a proper start or failure.
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, setup = std::move(setup), started = std::move(started)]() mutable {
        // Sockets belong to the network namespace of the thread that makes them.
        if (setup.network_namespace) {
            // A namespace named "blue" is opened as /var/run/netns/blue. The thread stays in it
            // after the descriptor is closed, so setns has to come before the server makes its
            // sockets.
            const auto path = "/var/run/netns/" + *setup.network_namespace;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                failure_ = "cannot enter " + path;
                started.set_value();
                return;
            }
            ::close(fd);
        }
        relay::RelayConfig config;
        config.listen = {asio::ip::make_address(setup.address), setup.tcp_port};
        config.udp = {asio::ip::make_address(setup.address), setup.udp_port};
        config.data_dir = setup.data_folder.empty() ? data_.path() : setup.data_folder;
        config.tls = setup.tls;
        config.connect_limit = 10'000;  // the tests connect far more often than a person does
        config.log = [](common::LogClock::time_point, std::string_view) {};
        auto server = relay::RelayServer::create(io_, std::move(config));
        if (!server) {
            failure_ = "relay: " + server.error();
            started.set_value();
            return;
        }
        server_ = std::move(*server);
        // Read back from the server because a port of 0 in the setup means the system picks one.
        tcp_ = server_->tcp_endpoint();
        udp_ = server_->udp_endpoint();
        server_->start();
        started.set_value();
        io_.run();
    });
    ready.wait();
}

// After a failed start there is no server and the thread has already returned, so only the join is
// left. Otherwise the server is stopped first, as the join waits for io_.run() to return.
TestRelay::~TestRelay() {
    if (server_) {
        server_->stop();
    }
    thread_.join();
}

// ---- host ----

TestHost::TestHost(const TestRelay& relay, const std::filesystem::path& data_folder,
                   HostSettings settings)
    : settings_(std::move(settings)),
      input_log_path_(data_folder / "input.jsonl"),
      stop_(io_.get_executor()) {
    options_.relay = relay.tcp();
    options_.relay_udp = relay.udp();
    options_.width = settings_.width;
    options_.height = settings_.height;
    options_.fps = settings_.fps;
    options_.deny = settings_.deny;
    options_.bitrate = settings_.bitrate;
    options_.fixed_bitrate = settings_.fixed_bitrate;
    options_.tls_ca = settings_.tls_ca;
    options_.tls_name = settings_.tls_name;
    store_.emplace(*HostStore::open(data_folder));
    identity_.emplace(protocol::Identity::from_secret(*store_->load_or_create_key()));
    input_log_.emplace(*InputLog::open(input_log_path_.string()));
    context_.emplace(HostContext{
        .options = options_,
        .identity = *identity_,
        .password = settings_.password,
        .guesses = guesses_,
        .input_log = &*input_log_,
        .stop = stop_,
        .make_source = [this]() -> std::unique_ptr<VideoSource> {
            if (settings_.source) {
                return settings_.source();
            }
            return std::make_unique<SyntheticSource>(settings_.width, settings_.height);
        },
        .answer_limit = settings_.answer_limit,
        .silence_limit = settings_.silence_limit,
        .leave_limit = settings_.leave_limit,
    });
    asio::co_spawn(
        io_, run_host(*context_, *store_, [this](std::uint64_t host_id) { host_id_ = host_id; }),
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

TestHost::~TestHost() {
    stop();
}

// An id of 0 stands for not yet registered. It is checked again after the loop, so an id that
// arrives during the last sleep still counts.
std::optional<std::uint64_t> TestHost::wait_online(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (host_id_ == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (host_id_ == 0) {
        return std::nullopt;
    }
    return host_id_.load();
}

// May be called again, as the destructor does: once joined, the thread is no longer joinable. The
// trigger is posted so that it runs on the host's own thread.
void TestHost::stop() {
    if (!thread_.joinable()) {
        return;
    }
    asio::post(io_, [this] { stop_.trigger(); });
    thread_.join();
}

std::vector<std::string> TestHost::input_log_lines() const {
    std::ifstream in(input_log_path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// ---- viewer ----

TestViewer::TestViewer(const TestRelay& relay, link::TlsTrust trust)
    : relay_tcp_(relay.tcp()),
      relay_udp_(relay.udp()),
      trust_(std::move(trust)),
      identity_(protocol::Identity::generate()),
      decoder_(std::make_unique<ViewerDecoder>()) {}

TestViewer::~TestViewer() {
    leave();
    io_.stop();
}

asio::awaitable<void> TestViewer::do_connect(std::shared_ptr<std::optional<ConnectResult>> result) {
    // A named value: GCC 12 can destroy a temporary of a co_await expression twice.
    const link::RelaySettings settings{relay_tcp_, relay_udp_, trust_};
    *result = co_await link::connect_relay(settings, host_id_);
}

std::expected<void, link::LinkError> TestViewer::connect(std::uint64_t host_id) {
    host_id_ = host_id;
    // Shared with the coroutine, which may still finish in a later run_until after this call has
    // timed out. The outer optional tells whether it finished, the inner result whether it
    // connected.
    auto result = std::make_shared<std::optional<ConnectResult>>();
    asio::co_spawn(io_, do_connect(result), asio::detached);
    run_until([&] { return result->has_value(); });
    if (!result->has_value()) {
        return std::unexpected(link::LinkError::io(link::IoKind::TimedOut));
    }
    if (!**result) {
        return std::unexpected((*result)->error());
    }
    link_.emplace(std::move(***result));
    return {};
}

// The viewer's own opening: establish_session, then the host's answer to the Request.
asio::awaitable<TestViewer::Answer> TestViewer::exchange(std::string password) {
    auto session = co_await desk::establish_session(link_->reader, link_->writer, password,
                                                    host_id_, identity_, std::nullopt);
    if (!session) {
        // A session-layer failure is returned as an error the test can inspect. Other failures
        // leave an empty answer, with the cause in opening_error_.
        if (session.error().kind() == desk::DeskErrorKind::SessionLayer) {
            co_return std::unexpected(session.error().session_error());
        }
        opening_error_ = session.error().link_error();
        stream_ended_ = true;
        co_return std::nullopt;
    }
    session_.emplace(std::move(*session));
    auto answer = co_await link::recv_data(link_->reader);
    if (!answer) {
        stream_ended_ = true;
        co_return std::nullopt;
    }
    auto opened = protocol::open_control(session_->control, *answer);
    if (!opened) {
        co_return std::unexpected(opened.error());
    }
    co_return std::move(*opened);
}

TestViewer::Answer TestViewer::open_session(std::string_view password) {
    auto result = std::make_shared<std::optional<Answer>>();
    asio::co_spawn(io_, exchange(std::string(password)),
                   [result](std::exception_ptr, Answer answer) { *result = std::move(answer); });
    run_until([&] { return result->has_value(); });
    // Running out of time also gives an empty answer; stream_ended_ is set only when the exchange
    // itself saw the link fail or end.
    return result->has_value() ? std::move(**result) : std::nullopt;
}

// Comes after open_session, whose exchange reads the host's first answer from the same reader.
// Both loops then progress only while the test is inside run_until.
void TestViewer::start_receiving() {
    asio::co_spawn(io_, read_control(), asio::detached);
    asio::co_spawn(io_, read_media(), asio::detached);
}

asio::awaitable<void> TestViewer::read_control() {
    for (;;) {
        auto payload = co_await link::recv_data(link_->reader);
        if (!payload) {
            stream_ended_ = true;
            co_return;
        }
        if (auto message = protocol::open_control(session_->control, *payload)) {
            control_.push_back(std::move(*message));
        } else {
            ++rejected_;
        }
    }
}

asio::awaitable<void> TestViewer::read_media() {
    std::array<std::uint8_t, 1500> buffer;
    auto socket = link_->udp_socket;
    for (;;) {
        auto [error, size] = co_await socket->async_receive(asio::buffer(buffer), use_result);
        if (error) {
            co_return;
        }
        const protocol::ByteView datagram(buffer.data(), size);
        // The first byte selects the kind of record, so the size is checked before it is read. An
        // empty datagram falls through to receive_media.
        if (size > 0 && datagram[0] == protocol::kCursorRecordKind) {
            if (auto position = protocol::open_cursor(session_->cursor, datagram)) {
                cursors_.push_back(*position);
            } else {
                ++rejected_;
            }
            continue;
        }
        // Parity datagrams go to the assembler too, as in the viewers.
        auto outcome = size > 0 && datagram[0] == protocol::kParityRecordKind
                           ? desk::receive_parity(decoder_->assembler, session_->parity, datagram)
                           : desk::receive_media(decoder_->assembler, session_->video, datagram);
        if (!outcome) {
            ++rejected_;
            continue;
        }
        if (outcome->status == protocol::AssemblyStatus::Dropped) {
            ++dropped_;
        } else if (outcome->status == protocol::AssemblyStatus::Complete) {
            const auto& frame = *outcome->frame;
            ReceivedFrame received{frame.frame_id, frame.key, frame.data.size(), frame.stamp};
            // A frame that does not decode is still recorded, just without its decoded size being
            // set.
            if (auto picture = decoder_->decoder.decode(frame.data)) {
                received.decoded_width = picture->width;
                received.decoded_height = picture->height;
            }
            frames_.push_back(received);
        }
    }
}

// Runs io_ in 5 ms slices, testing the condition between them. With work pending, a limit of 12 ms
// and a condition that stays false, slices start at about 0, 5 and 10 ms and false comes back near
// 15. restart() is needed because an io_context that ran out of work returns at once until
// restarted.
bool TestViewer::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        io_.restart();
        io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

asio::awaitable<void> TestViewer::send_message(protocol::ControlMessage message,
                                               std::shared_ptr<bool> sent) {
    co_await desk::send_session_message(link_->writer, session_->control, message);
    *sent = true;
}

// The coroutine takes its own copy of the message, so it can outlast this call if the wait times
// out. The flag means the send has ended, not that the host has read it.
void TestViewer::send(const protocol::ControlMessage& message) {
    auto sent = std::make_shared<bool>(false);
    asio::co_spawn(io_, send_message(message, sent), asio::detached);
    run_until([&] { return *sent; });
}

// Closing the socket ends read_media through its receive error, but that is delivered only when
// io_ next runs. Does nothing before connect has succeeded.
void TestViewer::leave() {
    if (link_) {
        link_->writer.close();
        std::error_code ignored;
        link_->udp_socket->close(ignored);
    }
}

}  // namespace kestrum::tools::testing
