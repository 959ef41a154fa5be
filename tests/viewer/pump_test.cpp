// The session pump against a scripted relay and host: every outcome the user is told about.
#include "viewer/pump.hpp"

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/monotonic.hpp"
#include "support/fake_relay.hpp"
#include "support/run.hpp"
#include "support/scripted_host.hpp"
#include "viewer/store_fixture.hpp"

namespace kestrum::viewer {
namespace {

using namespace std::chrono_literals;
using namespace protocol;
using kestrum::testing::FakeRelay;
using kestrum::testing::Play;
using kestrum::testing::ReceiveMessages;
using kestrum::testing::RelayPeer;
using kestrum::testing::RelayStep;
using kestrum::testing::ScriptedHost;
using kestrum::testing::SendMessages;

constexpr std::uint64_t kHostId = 1234567890;
constexpr PairingToken kToken{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kPassword = "correct horse";

// Hands out a small grey picture for every access unit.
class FakeDecoder : public codec::H264Decoder {
  public:
    codec::DecodeResult decode(codec::ByteView) override {
        return codec::DecodedFrame{
            .width = 2, .height = 2, .pixels = std::vector<std::uint8_t>(16, 128)};
    }
    codec::PictureSize size() const override { return {}; }
};

// Answers access units from a script (pictures once it runs out), as a real decoder may: no
// picture while it holds input back, then an error for a damaged unit.
class ScriptedDecoder : public codec::H264Decoder {
  public:
    enum class Outcome : std::uint8_t { NoPicture, Error, Picture };

    explicit ScriptedDecoder(std::vector<Outcome> script) : script_(std::move(script)) {}

    codec::DecodeResult decode(codec::ByteView access_unit) override {
        const Outcome outcome = calls_ < script_.size() ? script_[calls_] : Outcome::Picture;
        ++calls_;
        switch (outcome) {
            case Outcome::NoPicture:
                return std::nullopt;
            case Outcome::Error:
                return std::unexpected(std::string("decode input"));
            case Outcome::Picture:
                break;
        }
        return picture_.decode(access_unit);
    }
    codec::PictureSize size() const override { return {}; }

  private:
    std::vector<Outcome> script_;
    std::size_t calls_ = 0;
    FakeDecoder picture_;
};

// Hands out a picture for every access unit, each after `work` of decoding.
class SlowDecoder : public FakeDecoder {
  public:
    explicit SlowDecoder(std::chrono::milliseconds work) : work_(work) {}

    codec::DecodeResult decode(codec::ByteView access_unit) override {
        std::this_thread::sleep_for(work_);
        return FakeDecoder::decode(access_unit);
    }

  private:
    std::chrono::milliseconds work_;
};

// Notes the thread each of its calls comes from, and takes `work` over each decode. Media
// Foundation's decoder belongs to the thread that made it: made, used and let go there.
struct DecoderThreads {
    std::mutex mutex;
    std::thread::id made;
    std::vector<std::thread::id> decoded;
    std::thread::id destroyed;
    std::atomic<bool> decoding{false};
};

class WatchedDecoder : public FakeDecoder {
  public:
    WatchedDecoder(std::shared_ptr<DecoderThreads> threads, std::chrono::milliseconds work)
        : threads_(std::move(threads)), work_(work) {
        std::lock_guard lock(threads_->mutex);
        threads_->made = std::this_thread::get_id();
    }
    WatchedDecoder(const WatchedDecoder&) = delete;
    WatchedDecoder& operator=(const WatchedDecoder&) = delete;
    ~WatchedDecoder() override {
        std::lock_guard lock(threads_->mutex);
        threads_->destroyed = std::this_thread::get_id();
    }

    codec::DecodeResult decode(codec::ByteView access_unit) override {
        {
            std::lock_guard lock(threads_->mutex);
            threads_->decoded.push_back(std::this_thread::get_id());
        }
        threads_->decoding = true;
        std::this_thread::sleep_for(work_);
        auto picture = FakeDecoder::decode(access_unit);
        threads_->decoding = false;
        return picture;
    }

  private:
    std::shared_ptr<DecoderThreads> threads_;
    std::chrono::milliseconds work_;
};

PumpSettings test_settings() {
    PumpSettings settings;
    settings.make_decoder =
        []() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
        return std::make_unique<FakeDecoder>();
    };
    settings.tick_period = 50ms;
    return settings;
}

// The relay's answers that make a paired connection, after the viewer's Hello and Connect.
std::vector<RelayStep> pairing() {
    return {ReceiveMessages{2}, SendMessages{{Accepted{}, Paired{kToken}}}};
}

template <class... Steps>
std::vector<RelayStep> script(std::vector<RelayStep> steps, Steps... more) {
    (steps.push_back(std::move(more)), ...);
    return steps;
}

class PumpTest : public testing::StoreTest {
  protected:
    // The host's control record for `message`, as the scripted host would seal it.
    static Play send_sealed(ScriptedHost& host, ControlMessage message) {
        return Play{[&host, message](RelayPeer& peer) -> asio::awaitable<void> {
            std::vector<RelayMessage> frames;
            frames.push_back(Data{*seal_control(host.session->control, message)});
            co_await peer.send(frames);
        }};
    }

    // Opens what the viewer sends until `stop` holds for one of its messages.
    static Play read_until(ScriptedHost& host, std::vector<ControlMessage>& seen,
                           std::function<bool(const ControlMessage&)> stop) {
        return Play{[&host, &seen, stop](RelayPeer& peer) -> asio::awaitable<void> {
            for (;;) {
                auto message = co_await peer.receive();
                auto opened = open_control(host.session->control, std::get<Data>(message).payload);
                if (!opened) {
                    continue;
                }
                seen.push_back(*opened);
                if (stop(*opened)) {
                    co_return;
                }
            }
        }};
    }

    // Runs one session against the relay and returns the status text it left.
    std::string run_pump(FakeRelay& relay, PumpSettings settings = test_settings()) {
        return run_pump(io_, relay, std::move(settings));
    }

    std::string run_pump(asio::io_context& io, FakeRelay& relay,
                         PumpSettings settings = test_settings()) {
        auto store = open_store(data_dir());
        EXPECT_TRUE(store.has_value());
        return run_pump(io, relay, std::move(*store), std::move(settings));
    }

    // With a store opened earlier, as a viewer's window that waited before CONNECT has it.
    std::string run_pump(asio::io_context& io, FakeRelay& relay, ViewerStore store,
                         PumpSettings settings = test_settings()) {
        settings.relay.relay = relay.tcp_endpoint();
        settings.relay.relay_udp = relay.udp_endpoint();
        auto [sender, receiver] = make_input_queue();
        input_ = std::move(sender);
        SessionStart start{std::move(store),    kHostId, std::string(kPassword), slot_, status_,
                           std::move(receiver), stop_};
        kestrum::testing::run(io, run_session(std::move(start), std::move(settings)));
        return status_->with([](SharedStatus& status) { return status.text; });
    }

    std::filesystem::path pins_file() { return data_dir() / std::string(kPinsFileName); }

    asio::io_context io_;
    StatusHandle status_ = make_status();
    FrameSlotHandle slot_ = make_frame_slot();
    StopFlagHandle stop_ = std::make_shared<StopFlag>();
    std::optional<InputSender> input_;
    ScriptedHost host_{std::string(kPassword), kHostId};
};

TEST_F(PumpTest, EachWayAConnectionFailsHasItsText) {
    struct Case {
        std::string name;
        std::function<std::vector<RelayStep>(ScriptedHost&)> script;
        std::string_view text;
    };
    const std::vector<Case> cases = {
        {"unknown id",
         [](ScriptedHost&) {
             return script({ReceiveMessages{2}},
                           SendMessages{{Refused{RefuseReason::NotRegistered}}});
         },
         "That id is not registered"},
        {"busy after Accepted",
         [](ScriptedHost&) {
             return script({ReceiveMessages{2}},
                           SendMessages{{Accepted{}, Refused{RefuseReason::Busy}}});
         },
         "Host is busy"},
        {"Paired without Accepted",
         [](ScriptedHost&) { return script({ReceiveMessages{2}}, SendMessages{{Paired{kToken}}}); },
         "Relay rejected the connection"},
        {"stream closed after Connect",
         [](ScriptedHost&) {
             return script({ReceiveMessages{2}}, kestrum::testing::CloseStream{});
         },
         "Relay connection failed"},
        {"relay refuses the hello",
         [](ScriptedHost& host) {
             return script(pairing(), host.answer_hello_with({Refused{RefuseReason::Offline}}));
         },
         "Host is offline"},
        {"host hello that does not decode",
         [](ScriptedHost& host) {
             return script(pairing(), host.answer_hello_with({Data{Bytes{2, 0}}}));
         },
         "Could not start the session"},
        {"host answers Request with Ping",
         [](ScriptedHost& host) {
             return script(pairing(), host.answer_hello(), send_sealed(host, Ping{1}));
         },
         "The host did not accept"},
        {"host denies",
         [](ScriptedHost& host) {
             return script(pairing(), host.answer_hello(), send_sealed(host, Deny{}));
         },
         "The host denied the session"},
        {"relay closes while the host decides",
         [](ScriptedHost& host) {
             return script(pairing(), host.answer_hello(), kestrum::testing::CloseStream{});
         },
         "Relay connection failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host{std::string(kPassword), kHostId};
        host.identity = host_.identity;
        asio::io_context io;
        FakeRelay relay(io, c.script(host));
        EXPECT_EQ(run_pump(io, relay), c.text);
    }
}

TEST_F(PumpTest, AWrongPasswordShowsAsAnAnswerThatCannotBeOpenedAndPinsNothing) {
    ScriptedHost host{"another password", kHostId};
    FakeRelay relay(io_, script(pairing(), host.answer_hello(), send_sealed(host, Accept{})));
    EXPECT_EQ(run_pump(relay), "The host did not accept");
    // A host that has not shown it knows the password may be anyone: its key is not pinned.
    EXPECT_FALSE(std::filesystem::exists(pins_file()));
}

TEST_F(PumpTest, AFirstSeenHostIsPinnedOnceItsAnswerOpensEvenADeny) {
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Deny{})));
    EXPECT_EQ(run_pump(relay), "The host denied the session");

    auto pins = load_pins(pins_file());
    ASSERT_TRUE(pins.has_value());
    ASSERT_EQ(pins->count(kHostId), 1u);
    EXPECT_EQ(pins->at(kHostId), host_.identity.public_key());
}

TEST_F(PumpTest, AChangedHostKeyStopsTheSessionAndLeavesThePinsAlone) {
    {
        asio::io_context io;
        FakeRelay first(io, script(pairing(), host_.answer_hello(), send_sealed(host_, Deny{})));
        run_pump(io, first);
    }
    auto pins_before = testing::read_text(pins_file());

    ScriptedHost impostor{std::string(kPassword), kHostId};
    FakeRelay relay(io_, script(pairing(), impostor.answer_hello()));
    EXPECT_EQ(run_pump(relay), "This host key changed");
    EXPECT_EQ(testing::read_text(pins_file()), pins_before);
}

TEST_F(PumpTest, APinAnotherViewerMadeAfterThisOneStartedStillHolds) {
    // This viewer's window opens; then another viewer meets the host and pins its key.
    auto store = open_store(data_dir());
    ASSERT_TRUE(store.has_value());
    {
        asio::io_context io;
        FakeRelay first(io, script(pairing(), host_.answer_hello(), send_sealed(host_, Deny{})));
        run_pump(io, first);
    }
    auto pins_before = testing::read_text(pins_file());

    ScriptedHost impostor{std::string(kPassword), kHostId};
    FakeRelay relay(io_, script(pairing(), impostor.answer_hello(), send_sealed(impostor, Deny{})));
    EXPECT_EQ(run_pump(io_, relay, std::move(*store)), "This host key changed");
    EXPECT_EQ(testing::read_text(pins_file()), pins_before);
}

TEST_F(PumpTest, AnUnreachableRelayFailsWithoutAnyTextInBetween) {
    asio::ip::tcp::acceptor closed(io_, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = closed.local_endpoint().port();
    closed.close();
    auto settings = test_settings();
    settings.relay.relay = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto store = open_store(data_dir());
    ASSERT_TRUE(store.has_value());
    auto [sender, receiver] = make_input_queue();
    SessionStart start{*store, kHostId, std::string(kPassword), slot_, status_, std::move(receiver),
                       stop_};
    kestrum::testing::run(io_, run_session(std::move(start), std::move(settings)));
    EXPECT_EQ(status_->with([](SharedStatus& s) { return s.text; }), "Relay connection failed");
}

// A link that dies without a reset after the TCP connect looks like a relay or host that never
// answers: whichever step the connection waits in, the limit on the whole phase ends it.
TEST_F(PumpTest, AConnectionThatStopsAnsweringFailsOnceTheConnectLimitIsUp) {
    struct Case {
        std::string name;
        std::function<std::vector<RelayStep>(ScriptedHost&)> script;
    };
    const std::vector<Case> cases = {
        {"relay silent after Connect", [](ScriptedHost&) { return script({ReceiveMessages{2}}); }},
        {"host silent in the handshake", [](ScriptedHost&) { return pairing(); }},
        {"host silent after the handshake",
         [](ScriptedHost& host) { return script(pairing(), host.answer_hello()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host{std::string(kPassword), kHostId};
        asio::io_context io;
        FakeRelay relay(io, c.script(host));
        auto settings = test_settings();
        settings.connect_limit = 300ms;
        EXPECT_EQ(run_pump(io, relay, settings), "Relay connection failed");
    }
}

TEST_F(PumpTest, TheConnectLimitDoesNotReachIntoTheRunningSession) {
    auto settings = test_settings();
    settings.connect_limit = 200ms;
    auto outlast_the_limit = Play{[](RelayPeer&) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
        co_await timer.async_wait(asio::use_awaitable);
    }};
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                outlast_the_limit, send_sealed(host_, Bye{})));
    EXPECT_EQ(run_pump(relay, settings), "Disconnected");
}

TEST_F(PumpTest, TheHostEndingTheSessionDisconnects) {
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                send_sealed(host_, Bye{})));
    EXPECT_EQ(run_pump(relay), "Disconnected");
}

TEST_F(PumpTest, ALostRelayStreamEndsARunningSession) {
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                kestrum::testing::CloseStream{}));
    EXPECT_EQ(run_pump(relay), "Connection lost");
}

// The relay forwards the host's pictures only once it has the viewer's registration datagram;
// here it never forwards anything, as when the first registration was lost on the way.
TEST_F(PumpTest, TheRegistrationIsSentAgainWhileNoDatagramComes) {
    FakeRelay* relay_of_session = nullptr;
    std::vector<Bytes> registrations;
    auto wait_for_a_second_registration = Play{[&](RelayPeer&) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int polls = 0; polls < 60 && registrations.size() < 2; ++polls) {
            timer.expires_after(50ms);
            co_await timer.async_wait(asio::use_awaitable);
            for (auto& datagram : relay_of_session->take_datagrams()) {
                registrations.push_back(std::move(datagram));
            }
        }
    }};
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                wait_for_a_second_registration, send_sealed(host_, Bye{})));
    relay_of_session = &relay;
    EXPECT_EQ(run_pump(relay), "Disconnected");
    ASSERT_EQ(registrations.size(), 2u);
    const Bytes token(kToken.begin(), kToken.end());
    EXPECT_EQ(registrations[0], token);
    EXPECT_EQ(registrations[1], token);
}

TEST_F(PumpTest, NoDecoderIsShownAfterTheHostAccepted) {
    auto settings = test_settings();
    settings.make_decoder =
        []() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
        return std::unexpected("no h264 decoder");
    };
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{})));
    EXPECT_EQ(run_pump(relay, settings), "No H.264 decoder");
}

TEST_F(PumpTest, ARaisedStopFlagSendsQueuedInputThenOneByeAndKeepsTheText) {
    std::vector<ControlMessage> seen;
    // The window closing queues the releases of whatever was held, then raises the flag.
    const std::vector<ControlMessage> releases{Key{0x1D, Key::kReleased}, Key{0x38, Key::kReleased},
                                               Pointer{10, 20, 0, 0}};
    auto raise_stop = Play{[this](RelayPeer&) -> asio::awaitable<void> {
        input_->send(Key{0x1D, Key::kReleased});
        input_->send(Key{0x38, Key::kReleased});
        input_->send(Pointer{10, 20, 0, 0});
        stop_->raise();
        co_return;
    }};
    FakeRelay relay(
        io_,
        script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
               read_until(host_, seen,
                          [](const ControlMessage& m) { return std::holds_alternative<Ping>(m); }),
               raise_stop, read_until(host_, seen, [](const ControlMessage& m) {
                   return std::holds_alternative<Bye>(m);
               })));
    EXPECT_EQ(run_pump(relay), kAcceptedText);
    // The pump may be done before the relay has read its last words.
    kestrum::testing::run_until(io_, [&] { return relay.finished(); });
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ControlMessage{Bye{}}), 1);
    std::vector<ControlMessage> input;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(input), [](const auto& m) {
        return std::holds_alternative<Key>(m) || std::holds_alternative<Pointer>(m);
    });
    EXPECT_EQ(input, releases);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), ControlMessage{Bye{}});
}

// The session ends while a decode is under way, by the window closing or by the host: the
// decode finishes and its picture is kept, and only then is the decoder let go, on the thread
// that made it and decoded with it, not the session's.
TEST_F(PumpTest, ASessionEndingDuringADecodeLetsTheDecoderGoOnItsOwnThreadAfterIt) {
    enum class End : std::uint8_t { WindowClosed, HostBye };
    const struct {
        End end;
        std::string_view text;
    } cases[] = {{End::WindowClosed, kAcceptedText}, {End::HostBye, "Disconnected"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScriptedHost host{std::string(kPassword), kHostId};
        host.identity = host_.identity;
        asio::io_context io;
        slot_ = make_frame_slot();
        stop_ = std::make_shared<StopFlag>();
        auto threads = std::make_shared<DecoderThreads>();
        auto settings = test_settings();
        settings.make_decoder =
            [threads]() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
            return std::make_unique<WatchedDecoder>(threads, 300ms);
        };
        FakeRelay* relay_of_session = nullptr;
        bool decode_seen = false;
        auto frame_then_end = Play{[&](RelayPeer& peer) -> asio::awaitable<void> {
            const VideoFragment fragment{1, 0, 1, true, now_ms(), Bytes(100, 7)};
            const Bytes datagram = *seal_video(host.session->video_sender, fragment);
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // Until the viewer's registration has come, there is nowhere to send the frame.
            for (int polls = 0; polls < 200 && !threads->decoding; ++polls) {
                (void)relay_of_session->send_to_client(datagram);
                timer.expires_after(10ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            decode_seen = threads->decoding;
            if (c.end == End::WindowClosed) {
                stop_->raise();
                co_return;
            }
            std::vector<RelayMessage> bye;
            bye.push_back(Data{*seal_control(host.session->control, Bye{})});
            co_await peer.send(bye);
        }};
        std::vector<ControlMessage> seen;
        auto steps =
            script(pairing(), host.answer_hello(), send_sealed(host, Accept{}), frame_then_end);
        if (c.end == End::WindowClosed) {
            steps.push_back(read_until(host, seen, [](const ControlMessage& m) {
                return std::holds_alternative<Bye>(m);
            }));
        }
        FakeRelay relay(io, std::move(steps));
        relay_of_session = &relay;
        EXPECT_EQ(run_pump(io, relay, settings), c.text);
        kestrum::testing::run_until(io, [&] { return relay.finished(); });
        EXPECT_EQ(relay.failure(), "");
        ASSERT_TRUE(decode_seen) << "no decode was under way when the session ended";
        EXPECT_EQ(slot_->with([](FrameSlot& slot) { return slot.serial; }), 1u);
        if (c.end == End::WindowClosed) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), ControlMessage{Bye{}}), 1);
        }

        std::lock_guard lock(threads->mutex);
        EXPECT_NE(threads->made, std::thread::id{});
        EXPECT_NE(threads->made, std::this_thread::get_id());
        EXPECT_EQ(threads->destroyed, threads->made);
        EXPECT_FALSE(threads->decoded.empty());
        for (const auto& decoded : threads->decoded) {
            EXPECT_EQ(decoded, threads->made);
        }
    }
}

// A decoder that throws (no memory for a picture, say) ends the session with "Connection lost",
// instead of ending the process from the decoding thread or leaving a window that still says
// it is connected.
TEST_F(PumpTest, ADecoderThatThrowsEndsTheSessionWithoutEndingTheProcess) {
    class ThrowingDecoder : public FakeDecoder {
      public:
        explicit ThrowingDecoder(std::atomic<bool>& threw) : threw_(threw) {}
        codec::DecodeResult decode(codec::ByteView) override {
            threw_ = true;
            throw std::bad_alloc();
        }

      private:
        std::atomic<bool>& threw_;
    };
    for (const bool when_made : {true, false}) {
        SCOPED_TRACE(when_made ? "making the decoder" : "decoding");
        ScriptedHost host{std::string(kPassword), kHostId};
        host.identity = host_.identity;
        asio::io_context io;
        std::atomic<bool> threw{false};
        auto settings = test_settings();
        settings.make_decoder =
            [&]() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
            if (when_made) {
                threw = true;
                throw std::bad_alloc();
            }
            return std::make_unique<ThrowingDecoder>(threw);
        };
        FakeRelay* relay_of_session = nullptr;
        auto send_frames = Play{[&](RelayPeer&) -> asio::awaitable<void> {
            const VideoFragment fragment{1, 0, 1, true, now_ms(), Bytes(100, 7)};
            const Bytes datagram = *seal_video(host.session->video_sender, fragment);
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int polls = 0; polls < 200 && !threw; ++polls) {
                (void)relay_of_session->send_to_client(datagram);
                timer.expires_after(10ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }};
        FakeRelay relay(
            io, script(pairing(), host.answer_hello(), send_sealed(host, Accept{}), send_frames));
        relay_of_session = &relay;
        EXPECT_EQ(run_pump(io, relay, settings), "Connection lost");
        EXPECT_TRUE(threw);
    }
}

TEST_F(PumpTest, HostMessagesUpdateTheCursorAndRoundTripAndInputReachesTheHost) {
    std::vector<ControlMessage> seen;
    CursorShape shape{1, 1, 0, 0, Bytes{1, 2, 3, 255}};
    auto sealed = [this](ControlMessage message) {
        std::vector<RelayMessage> frames;
        frames.push_back(Data{*seal_control(host_.session->control, message)});
        return frames;
    };
    auto answer_pings_and_send_input = Play{[&](RelayPeer& peer) -> asio::awaitable<void> {
        // A Pong from the future changes nothing; a true echo gives a round trip.
        co_await peer.send(sealed(Pong{now_ms() + 60000}));
        input_->send(Key{0x1C, Key::kExtended});
        for (;;) {
            auto message = co_await peer.receive();
            auto opened = open_control(host_.session->control, std::get<Data>(message).payload);
            if (!opened) {
                ADD_FAILURE() << "the viewer's record did not open";
                co_return;
            }
            seen.push_back(*opened);
            if (auto* ping = std::get_if<Ping>(&*opened)) {
                co_await peer.send(sealed(Pong{ping->stamp_ms}));
            }
            if (std::holds_alternative<Key>(*opened)) {
                co_return;
            }
        }
    }};
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                send_sealed(host_, shape), answer_pings_and_send_input,
                                send_sealed(host_, Bye{})));
    EXPECT_EQ(run_pump(relay), "Disconnected");

    EXPECT_NE(std::find(seen.begin(), seen.end(), ControlMessage{Key{0x1C, Key::kExtended}}),
              seen.end());
    auto cursor = slot_->with([](FrameSlot& slot) { return slot.cursor_shape; });
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(cursor->pixels, shape.pixels);
    // On loopback the round trip is a few milliseconds at most, never the future stamp's minute.
    EXPECT_LT(status_->with([](SharedStatus& s) { return s.ms; }), 10000u);
}

TEST_F(PumpTest, AFailedDecodeAsksTheHostForAKeyFrameOnce) {
    using Outcome = ScriptedDecoder::Outcome;
    auto settings = test_settings();
    settings.make_decoder =
        []() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
        // Two errors in a row are one run; holding a unit back after the picture is no failure.
        return std::make_unique<ScriptedDecoder>(std::vector{Outcome::Error, Outcome::Error,
                                                             Outcome::Picture, Outcome::NoPicture,
                                                             Outcome::Picture});
    };
    std::vector<ControlMessage> seen;
    FakeRelay* relay_of_session = nullptr;
    auto send_frames_and_read = Play{[&](RelayPeer& peer) -> asio::awaitable<void> {
        for (std::uint32_t frame = 1; frame <= 5; ++frame) {
            const VideoFragment fragment{frame, 0, 1, frame == 1, 0, Bytes(100, 7)};
            EXPECT_TRUE(relay_of_session->send_to_client(
                *seal_video(host_.session->video_sender, fragment)));
        }
        // Everything the pump sent before the picture reached the slot is in the stream ahead of
        // a Ping stamped after that moment.
        std::optional<std::uint32_t> shown_at;
        for (;;) {
            auto message = co_await peer.receive();
            auto opened = open_control(host_.session->control, std::get<Data>(message).payload);
            if (!opened) {
                ADD_FAILURE() << "the viewer's record did not open";
                break;
            }
            seen.push_back(*opened);
            if (!shown_at && slot_->with([](FrameSlot& slot) { return slot.serial; }) > 0) {
                shown_at = now_ms();
            }
            const auto* ping = std::get_if<Ping>(&*opened);
            if (shown_at && ping != nullptr && ping->stamp_ms > *shown_at) {
                break;
            }
        }
        std::vector<RelayMessage> bye;
        bye.push_back(Data{*seal_control(host_.session->control, Bye{})});
        co_await peer.send(bye);
    }};
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                send_frames_and_read));
    relay_of_session = &relay;
    EXPECT_EQ(run_pump(relay, settings), "Disconnected");
    EXPECT_EQ(relay.failure(), "");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ControlMessage{FrameLost{}}), 1);
}

// The reports are timed by the pump's tick: at the shortest period a host may ask for they come
// that often, not with the once-a-second statistics, and carry the datagrams that came.
TEST_F(PumpTest, ReceiveReportsComeAtTheAskedPeriodWithWhatArrived) {
    auto settings = test_settings();
    settings.tick_period = PumpSettings{}.tick_period;
    std::vector<ReceiveReport> reports;
    FakeRelay* relay_of_session = nullptr;
    bool sending = true;
    bool sender_done = false;
    // One single-fragment frame every 10 ms, stamped from the monotonic clock as a host does.
    auto send_frames = [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (std::uint32_t frame = 1; sending && frame <= 500; ++frame) {
            const VideoFragment fragment{frame,
                                         0,
                                         1,
                                         frame == 1,
                                         common::monotonic_ms(std::chrono::steady_clock::now()),
                                         Bytes(100, 7)};
            relay_of_session->send_to_client(*seal_video(host_.session->video_sender, fragment));
            pause.expires_after(10ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        sender_done = true;
    };
    auto ask_and_read_reports = Play{[&](RelayPeer& peer) -> asio::awaitable<void> {
        asio::co_spawn(co_await asio::this_coro::executor, send_frames(), asio::detached);
        while (reports.size() < 4) {
            auto message = co_await peer.receive();
            auto opened = open_control(host_.session->control, std::get<Data>(message).payload);
            if (!opened) {
                ADD_FAILURE() << "the viewer's record did not open";
                break;
            }
            if (const auto* report = std::get_if<ReceiveReport>(&*opened)) {
                reports.push_back(*report);
            }
        }
        sending = false;
        std::vector<RelayMessage> bye;
        bye.push_back(Data{*seal_control(host_.session->control, Bye{})});
        co_await peer.send(bye);
    }};
    FakeRelay relay(io_,
                    script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                           send_sealed(host_, ReceiveReportsWanted{100}), ask_and_read_reports));
    relay_of_session = &relay;
    EXPECT_EQ(run_pump(relay, settings), "Disconnected");
    kestrum::testing::run_until(io_, [&] { return sender_done; });
    EXPECT_EQ(relay.failure(), "");
    ASSERT_EQ(reports.size(), 4u);
    for (const auto& report : reports) {
        EXPECT_GE(report.interval_ms, 100);
        EXPECT_LT(report.interval_ms, 1000);  // not held back for the statistics' second
        EXPECT_EQ(report.frames_lost, 0);
    }
    // The first interval may begin before the first frame; later ones see frames throughout.
    const auto& last = reports.back();
    EXPECT_GT(last.frames, 0);
    EXPECT_GT(last.received_bytes, last.frames * 100u);
    EXPECT_NE(last.queue_delay_ms, ReceiveReport::kUnknownDelay);
}

// A decoder slower than the frames come: the datagrams are still timed when they arrive, not
// when the pump gets round to them, so the reports show no queue on the way from the host,
// which would otherwise cut its bitrate for the viewer's own slowness. The host's frames come
// from a thread of their own (the only user of the relay's socket), as they would over the
// network while the viewer decodes.
TEST_F(PumpTest, ASlowDecoderDoesNotShowAsAQueueOnTheWay) {
    auto settings = test_settings();
    settings.tick_period = PumpSettings{}.tick_period;
    settings.make_decoder =
        []() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
        return std::make_unique<SlowDecoder>(40ms);
    };
    std::vector<ReceiveReport> reports;
    FakeRelay* relay_of_session = nullptr;
    std::jthread host_frames;
    // One single-fragment frame every 5 ms, eight times what the decoder manages, for at most
    // 2 s: the backlog outgrows a queue of 64 datagrams within half a second.
    auto send_frames = [&](const std::stop_token& stop) {
        for (std::uint32_t frame = 1; !stop.stop_requested() && frame <= 400; ++frame) {
            const VideoFragment fragment{frame,
                                         0,
                                         1,
                                         frame == 1,
                                         common::monotonic_ms(std::chrono::steady_clock::now()),
                                         Bytes(100, 7)};
            relay_of_session->send_to_client(*seal_video(host_.session->video_sender, fragment));
            std::this_thread::sleep_for(5ms);
        }
    };
    auto ask_and_read_reports = Play{[&](RelayPeer& peer) -> asio::awaitable<void> {
        host_frames = std::jthread(send_frames);
        while (reports.size() < 8) {
            auto message = co_await peer.receive();
            auto opened = open_control(host_.session->control, std::get<Data>(message).payload);
            if (!opened) {
                ADD_FAILURE() << "the viewer's record did not open";
                break;
            }
            if (const auto* report = std::get_if<ReceiveReport>(&*opened)) {
                reports.push_back(*report);
            }
        }
        host_frames.request_stop();
        host_frames.join();
        std::vector<RelayMessage> bye;
        bye.push_back(Data{*seal_control(host_.session->control, Bye{})});
        co_await peer.send(bye);
    }};
    FakeRelay relay(io_,
                    script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                           send_sealed(host_, ReceiveReportsWanted{100}), ask_and_read_reports));
    relay_of_session = &relay;
    EXPECT_EQ(run_pump(relay, settings), "Disconnected");
    EXPECT_EQ(relay.failure(), "");
    ASSERT_EQ(reports.size(), 8u);
    // A tick that comes late behind a decode may be followed by the next before any datagram:
    // such a report knows no delay.
    std::size_t known = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (reports[i].queue_delay_ms == ReceiveReport::kUnknownDelay) {
            continue;
        }
        ++known;
        // The host cuts at 50 ms; a viewer whose reading waited on the decoder reports hundreds.
        EXPECT_LT(reports[i].queue_delay_ms, 30) << "report " << i;
    }
    EXPECT_GE(known, 4u);
}

TEST(RelayErrorText, EveryLinkErrorHasItsText) {
    using link::IoKind;
    using link::LinkError;
    const std::vector<std::pair<LinkError, std::string_view>> cases = {
        {LinkError::io(IoKind::ConnectionRefused), "Relay connection failed"},
        {LinkError::io(IoKind::UnexpectedEof), "Relay connection failed"},
        {LinkError::refused(RefuseReason::NotRegistered), "That id is not registered"},
        {LinkError::refused(RefuseReason::Offline), "Host is offline"},
        {LinkError::refused(RefuseReason::Busy), "Host is busy"},
        {LinkError::refused(RefuseReason::TooManyAttempts), "Too many attempts"},
        {LinkError::refused(RefuseReason::ResumeFailed), "Could not resume this id"},
        {LinkError::refused(RefuseReason::Rejected), "Relay rejected the connection"},
        {LinkError::protocol(), "Relay rejected the connection"},
        {LinkError::tls_setup(), "Set KESTRUM_TLS_CA and KESTRUM_TLS_NAME"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(relay_error_text(error), text);
    }
}

}  // namespace
}  // namespace kestrum::viewer
