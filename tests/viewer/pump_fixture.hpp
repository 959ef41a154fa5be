// What the session pump's tests share: decoders that stand in for the real ones, and a fixture
// that runs one session against a scripted relay and host.
#pragma once

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "support/fake_relay.hpp"
#include "support/run.hpp"
#include "support/scripted_host.hpp"
#include "viewer/pump.hpp"
#include "viewer/store_fixture.hpp"

namespace kestrum::viewer::pump_testing {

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

inline PumpSettings test_settings() {
    PumpSettings settings;
    settings.make_decoder =
        []() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
        return std::make_unique<FakeDecoder>();
    };
    settings.tick_period = 50ms;
    return settings;
}

// The relay's answers that make a paired connection, after the viewer's Hello and Connect.
inline std::vector<RelayStep> pairing() {
    return {ReceiveMessages{2}, SendMessages{{Accepted{}, Paired{kToken}}}};
}

template <class... Steps>
inline std::vector<RelayStep> script(std::vector<RelayStep> steps, Steps... more) {
    (steps.push_back(std::move(more)), ...);
    return steps;
}

class PumpTest : public testing::StoreTest {
  protected:
    // A paired session in which the host asks for receive reports every 100 ms, then plays
    // `host`.
    std::vector<RelayStep> reporting_session(Play host) {
        return script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                      send_sealed(host_, ReceiveReportsWanted{100}), std::move(host));
    }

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

    // The viewer's next control record, opened; nothing, and a failure, where it does not open.
    asio::awaitable<std::optional<ControlMessage>> receive_control(RelayPeer& peer) {
        auto message = co_await peer.receive();
        auto opened = open_control(host_.session->control, std::get<Data>(message).payload);
        if (!opened) {
            ADD_FAILURE() << "the viewer's record did not open";
            co_return std::nullopt;
        }
        co_return std::move(*opened);
    }

    // Opens what the viewer sends until `count` receive reports have come, into `reports`.
    asio::awaitable<void> read_reports(RelayPeer& peer, std::vector<ReceiveReport>& reports,
                                       std::size_t count) {
        while (reports.size() < count) {
            auto opened = co_await receive_control(peer);
            if (!opened) {
                co_return;
            }
            if (const auto* report = std::get_if<ReceiveReport>(&*opened)) {
                reports.push_back(*report);
            }
        }
    }

    // Runs one session against the relay and returns the status text it left.
    std::string run_pump(FakeRelay& relay, PumpSettings settings = test_settings()) {
        return run_pump(io_, relay, std::move(settings));
    }

    std::string run_pump(asio::io_context& io, FakeRelay& relay,
                         PumpSettings settings = test_settings()) {
        auto store = open_store(data_dir().value());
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
        // However it ended, the session is marked over: the window's title drops its figures.
        EXPECT_TRUE(status_->with([](SharedStatus& status) { return status.ended; }));
        return status_->with([](SharedStatus& status) { return status.text; });
    }

    std::filesystem::path pins_file() { return data_dir().value() / std::string(kPinsFileName); }

    asio::io_context io_;
    StatusHandle status_ = make_status();
    FrameSlotHandle slot_ = make_frame_slot();
    StopFlagHandle stop_ = std::make_shared<StopFlag>();
    std::optional<InputSender> input_;
    ScriptedHost host_{std::string(kPassword), kHostId};
};

}  // namespace kestrum::viewer::pump_testing
