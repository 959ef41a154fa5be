/*
 * Provides what the relay tests are built from: a relay on its own thread, TCP and UDP clients on
 * plain sockets, temporary folders, log capture, polling and test data. The clients block with a
 * receive time-out, so a test reads as a sequence of sends and receives, and a missing reply
 * becomes an error instead of a hang. Usually a HostClient answers the relay's challenge,
 * connect_viewer asks for its ID, and pair_viewer takes the pairing messages off both streams
 * before the test sends its own data.
 */
#include "relay_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrum::tools::relay::testing {

namespace {

// Applies to each single recv, so a call that reads several times can take longer in all.
constexpr int kReceiveTimeoutSeconds = 10;

void set_receive_timeout(int fd) {
    timeval timeout{kReceiveTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

sockaddr_in to_sockaddr(const asio::ip::address& address, unsigned short port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // to_bytes already gives network order, so the address is copied as it is, while the port
    // needs htons. to_v4 throws for an IPv6 address.
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(&out.sin_addr, bytes.data(), bytes.size());
    return out;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-test-XXXXXX").string();
    // mkdtemp writes the final name over the six X's in place, so pattern holds the real path
    // afterwards.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, a removal that fails does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

RunningRelay::RunningRelay(RelayConfig config) {
    auto created = RelayServer::create(io_, std::move(config));
    if (!created) {
        throw std::runtime_error("relay did not start: " + created.error());
    }
    server_ = std::move(*created);
    // Both endpoints are read before the thread starts, so the tests can ask for them without
    // touching the server while it runs. They hold the ports the system chose when the config says
    // 0.
    tcp_ = server_->tcp_endpoint();
    udp_ = server_->udp_endpoint();
    server_->start();
    // start has to come first: run returns as soon as there is no work, and the thread would end
    // at once.
    thread_ = std::thread([this] { io_.run(); });
}

RunningRelay::~RunningRelay() {
    server_->stop();
    // Waits until run has returned, so no handler is at work when the members are destroyed.
    thread_.join();
}

common::LogSink LogCapture::sink() {
    // The sink holds a pointer to this object, which must therefore outlive the relay. It may run
    // on another thread than the test, hence the lock, and it copies the line because a view does
    // not own its text.
    return [this](common::LogClock::time_point, std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    };
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

StreamClient::StreamClient(const asio::ip::tcp::endpoint& relay, int receive_buffer,
                           const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, since the handshake already settles how large a window TCP can announce.
    // 0 keeps the system's default size.
    if (receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (!source.empty()) {
        auto local = to_sockaddr(asio::ip::make_address(source), 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            // The text is taken before close, which may change errno. The destructor does not run
            // for a constructor that throws, so the socket is closed here.
            const std::string reason = std::strerror(errno);
            ::close(fd_);
            throw std::runtime_error("bind " + source + ": " + reason);
        }
    }
    set_receive_timeout(fd_);
    auto address = to_sockaddr(relay.address(), relay.port());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(fd_);
        throw std::runtime_error("connect: " + reason);
    }
}

StreamClient::~StreamClient() {
    close();
}

void StreamClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Lets the destructor follow an explicit close without closing a number that may belong to
        // another socket by then.
        fd_ = -1;
    }
}

void StreamClient::send_raw(ByteView bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only a part, so the loop goes on after the bytes already sent.
        // MSG_NOSIGNAL turns a connection closed by the relay into an error; the signal would end
        // the whole test program.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
}

void StreamClient::send_host(const protocol::HostRelayMessage& message) {
    auto frame = protocol::encode_host_relay_frame(message);
    if (!frame) {
        throw std::runtime_error("message does not encode");
    }
    send_raw(*frame);
}

void StreamClient::send(const RelayMessage& message) {
    auto frame = protocol::encode_relay_frame(message);
    if (!frame) {
        throw std::runtime_error("message does not encode");
    }
    send_raw(*frame);
}

std::expected<RelayMessage, std::string> StreamClient::receive() {
    // Reads through receive_host, so both calls share one queue and one order. A message without a
    // RelayMessage form is already taken from the queue when the error is returned.
    auto message = receive_host();
    if (!message) {
        return std::unexpected(message.error());
    }
    auto relay = protocol::to_relay(std::move(*message));
    if (!relay) {
        return std::unexpected(std::string("a host message"));
    }
    return *relay;
}

std::expected<protocol::HostRelayMessage, std::string> StreamClient::receive_host() {
    std::array<std::uint8_t, 8192> buffer;
    // Messages left over from an earlier read come first, without touching the socket. A read that
    // completes no frame leaves the queue empty, and the loop reads on.
    while (pending_.empty()) {
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n == 0) {
            return std::unexpected(std::string("closed"));
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN is how a blocking socket reports that its receive time-out has run out.
            return std::unexpected(errno == EAGAIN ? std::string("time-out")
                                                   : std::string(std::strerror(errno)));
        }
        auto fed = decoder_.feed(ByteView(buffer.data(), static_cast<std::size_t>(n)));
        pending_.insert(pending_.end(), fed.messages.begin(), fed.messages.end());
        // Messages decoded ahead of the bad bytes are still handed out; the error is returned only
        // when there are none.
        if (fed.error && pending_.empty()) {
            return std::unexpected(std::string("undecodable"));
        }
    }
    protocol::HostRelayMessage first = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return first;
}

// Throws away whatever still arrives until the relay closes, and does not look at pending_. A
// reset counts as closed, because TCP may send one when a socket is closed with data unread. A
// time-out gives false.
bool StreamClient::wait_closed() {
    std::array<std::uint8_t, 8192> buffer;
    while (true) {
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == ECONNRESET;
        }
    }
}

namespace {

// Says Hello for the host and returns the challenge. Version 0 uses the plain Hello, and higher
// ones send HostHello with their number. From kHostRefusalsVersion on, the relay must first answer
// with the lower of the two sides' versions, and that answer has to be read before the challenge.
std::array<std::uint8_t, 32> await_challenge(StreamClient& stream, std::uint8_t version) {
    if (version > 0) {
        stream.send_host(protocol::HostHello{version});
    } else {
        stream.send(protocol::Hello{protocol::Role::Host});
    }
    if (version >= protocol::kHostRefusalsVersion) {
        const protocol::HostHello answer{std::min(version, protocol::kHostProtocolVersion)};
        if (stream.receive_host() != protocol::HostRelayMessage(answer)) {
            throw std::runtime_error("no HostHello from the relay");
        }
    }
    auto message = stream.receive();
    if (!message || !std::holds_alternative<protocol::HostChallenge>(*message)) {
        throw std::runtime_error("no challenge");
    }
    return std::get<protocol::HostChallenge>(*message).challenge;
}

// A missing reply throws, while a refusal is returned like any other message for the test to
// compare.
RelayMessage answer(StreamClient& stream) {
    auto message = stream.receive();
    if (!message) {
        throw std::runtime_error("no answer: " + message.error());
    }
    return *message;
}

}  // namespace

// await_challenge sends the Hello, so the stream must be new: nothing sent before and nothing left
// to read.
RelayMessage HostClient::register_anew() {
    auto challenge = await_challenge(stream, version);
    stream.send(protocol::sign_register(identity, challenge));
    return answer(stream);
}

RelayMessage HostClient::resume(std::uint64_t host_id) {
    // The challenge has to come from this connection, because the proof is signed over it together
    // with the ID.
    auto challenge = await_challenge(stream, version);
    stream.send(protocol::sign_resume(identity, host_id, challenge));
    return answer(stream);
}

std::uint64_t HostClient::registered_id() {
    auto reply = register_anew();
    if (!std::holds_alternative<protocol::HostRegistered>(reply)) {
        throw std::runtime_error("registration refused");
    }
    return std::get<protocol::HostRegistered>(reply).host_id;
}

namespace {

std::unique_ptr<StreamClient> say_connect(std::unique_ptr<StreamClient> viewer,
                                          std::uint64_t host_id) {
    // Both messages go out without waiting in between. The relay's answer, Accepted or Refused, is
    // left on the stream for the caller.
    viewer->send(protocol::Hello{protocol::Role::Viewer});
    viewer->send(protocol::Connect{host_id});
    return viewer;
}

}  // namespace

std::unique_ptr<StreamClient> connect_viewer(const asio::ip::tcp::endpoint& relay,
                                             std::uint64_t host_id, const std::string& source) {
    return say_connect(std::make_unique<StreamClient>(relay, 0, source), host_id);
}

std::unique_ptr<StreamClient> connect_small_buffer_viewer(const asio::ip::tcp::endpoint& relay,
                                                          std::uint64_t host_id) {
    // With so small a receive buffer, a viewer that does not read soon makes the relay's data pile
    // up.
    return say_connect(std::make_unique<StreamClient>(relay, 4096), host_id);
}

// Takes two messages from the viewer and one from the host and returns the shared token. Neither
// stream may hold older unread messages, or they would be taken for the pairing. Any mismatch
// throws, so tests can check success with EXPECT_NO_THROW.
protocol::PairingToken pair_viewer(StreamClient& viewer, HostClient& host) {
    auto accepted = viewer.receive();
    auto paired = viewer.receive();
    auto host_paired = host.stream.receive_host();
    if (!accepted || !std::holds_alternative<protocol::Accepted>(*accepted) || !paired ||
        !std::holds_alternative<protocol::Paired>(*paired) || !host_paired) {
        throw std::runtime_error("pairing failed");
    }
    const auto token = std::get<protocol::Paired>(*paired).token;
    const auto* plain = std::get_if<protocol::Paired>(&*host_paired);
    const auto* from = std::get_if<protocol::PairedFrom>(&*host_paired);
    // An extended host must have been told PairedFrom, any other host plain Paired. The wrong kind
    // leaves the pointer null, which is tested before the token is compared.
    if (host.extended ? !from || from->token != token : !plain || plain->token != token) {
        throw std::runtime_error("the host was told another pairing");
    }
    return token;
}

DatagramClient::DatagramClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Binding at once fixes address and port for all later sends. The relay sends media to the
    // address a viewer registered from, so it must not change.
    auto any = to_sockaddr(asio::ip::make_address("127.0.0.1"), 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        throw std::runtime_error("cannot bind a datagram socket on loopback");
    }
    set_receive_timeout(fd_);
}

DatagramClient::~DatagramClient() {
    ::close(fd_);
}

void DatagramClient::send_to(const asio::ip::udp::endpoint& to, ByteView bytes) {
    auto address = to_sockaddr(to.address(), to.port());
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
}

std::expected<Bytes, std::string> DatagramClient::receive() {
    // Larger than the 1200 bytes the tests treat as the limit; recv would cut off a datagram
    // longer than this. An empty datagram gives 0 and comes back as empty Bytes, not as an error.
    Bytes buffer(2048);
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

bool DatagramClient::has_pending() {
    std::uint8_t byte;
    // Peeking leaves the datagram queued for receive, and the call returns at once. 0 counts as
    // pending, because an empty datagram is one too. The answer covers only what has arrived so
    // far.
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

// Checks up to 1000 times, 10 ms apart, so it gives up after about ten seconds, with one last
// check after the final sleep. The condition may run many times and should only look at state.
bool eventually(const std::function<bool()>& condition) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

RelayConfig test_config(const std::filesystem::path& data_dir, LogCapture* log) {
    RelayConfig config;
    // Port 0 lets the system choose free ports, so relays can run side by side; RunningRelay tells
    // the real ones.
    config.listen = {asio::ip::make_address("127.0.0.1"), 0};
    config.udp = {asio::ip::make_address("127.0.0.1"), 0};
    // This subfolder is not created here. A test that puts a file into it before the start has to
    // create it first.
    config.data_dir = data_dir / "relay";
    config.log = log ? log->sink() : common::LogSink{};
    return config;
}

// The same size and seed give the same bytes on every run, so a failure can be repeated. The state
// wraps at 32 bits, and its top byte is used because the low bits of such a generator repeat after
// a few steps.
Bytes pattern_bytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    std::uint32_t state = 0x9e3779b9u ^ seed;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

}  // namespace kestrum::tools::relay::testing
