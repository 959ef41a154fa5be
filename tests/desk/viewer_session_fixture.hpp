// What the session core's tests share: the host's end of a session made without any network,
// which writes the viewer's actions out as short texts so that a table reads as the session's
// story, and a fixture with a session the host has accepted. No sockets, no clock, no decoder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "desk/viewer_session.hpp"
#include "protocol/parity.hpp"
#include "support/session_pair.hpp"

namespace kestrum::desk::viewer_session_testing {

using namespace protocol;
using namespace std::chrono_literals;

constexpr std::uint64_t kHostId = 3141592653;
inline const std::string kPassword = "session core test";

// The host's end of one session made without any network, and the viewer's session core.
class Host {
  public:
    Host() {
        auto pair = testing::handshake_in_memory(kPassword, kHostId);
        viewer_ = std::move(pair.viewer);
        host_ = std::move(pair.host);
    }

    Session take_viewer_session() { return std::move(viewer_); }

    RelayPayload control(const ControlMessage& message, std::uint64_t now_ms = 0) {
        return RelayPayload{*seal_control(host_.control, message), now_ms};
    }

    // A fragment of 100 bytes; `arrival_ms` is when the viewer read it.
    Datagram video(std::uint32_t frame_id, std::uint16_t index, std::uint16_t count,
                   std::uint32_t stamp = 90000, std::uint32_t arrival_ms = 0) {
        const VideoFragment fragment{frame_id, index, count, index == 0, stamp, Bytes(100, 7)};
        return Datagram{*seal_video(host_.video_sender, fragment), arrival_ms};
    }

    // Parity datagram `index` of a frame made as `video` makes its fragments.
    Datagram parity(std::uint32_t frame_id, std::uint16_t count, std::size_t index,
                    unsigned percent = 50) {
        std::vector<VideoFragment> fragments;
        for (std::uint16_t i = 0; i < count; ++i) {
            fragments.push_back({frame_id, i, count, i == 0, 90000, Bytes(100, 7)});
        }
        const auto parity = make_parity(fragments, {.percent = percent, .minimum = 1});
        return Datagram{*seal_parity(host_.video_sender, parity.at(index))};
    }

    Datagram cursor(std::int32_t x, std::int32_t y, bool visible) {
        return Datagram{*seal_cursor(host_.cursor_sender, CursorPosition{x, y, visible})};
    }

    // One line per action; a record the viewer sends is opened as the host would open it.
    std::vector<std::string> describe(const SessionActions& actions) {
        std::vector<std::string> lines;
        for (const auto& action : actions) {
            lines.push_back(describe(action));
        }
        return lines;
    }

  private:
    std::string describe(const SessionAction& action) {
        if (const auto* record = std::get_if<SendRecord>(&action)) {
            auto message = open_control(host_.control, record->payload);
            if (!message) {
                return "send (unreadable)";
            }
            if (const auto* ping = std::get_if<Ping>(&*message)) {
                return "send Ping " + std::to_string(ping->stamp_ms);
            }
            if (const auto* key = std::get_if<Key>(&*message)) {
                return "send Key " + std::to_string(key->scan);
            }
            if (const auto* pointer = std::get_if<Pointer>(&*message)) {
                return "send Pointer " + std::to_string(pointer->x) + "," +
                       std::to_string(pointer->y);
            }
            if (const auto* report = std::get_if<ReceiveReport>(&*message)) {
                return "send ReceiveReport " + std::to_string(report->interval_ms) + " ms " +
                       std::to_string(report->received_bytes) + " bytes " +
                       std::to_string(report->frames) + " frames " +
                       std::to_string(report->frames_lost) + " lost delay " +
                       std::to_string(report->queue_delay_ms);
            }
            const char* names[] = {"Request", "Accept", "Deny",    "Reserved4", "FrameLost",
                                   "Bye",     "Ping",   "Pong",    "HostInfo",  "Pointer",
                                   "Key",     "Cursor", "Fragment"};
            return std::string("send ") + names[message->index()];
        }
        if (const auto* frame = std::get_if<DecodeFrame>(&action)) {
            return "decode " + std::to_string(frame->access_unit.size());
        }
        if (const auto* shape = std::get_if<CursorShapeChanged>(&action)) {
            return "shape " + std::to_string(shape->shape.width) + "x" +
                   std::to_string(shape->shape.height);
        }
        if (const auto* moved = std::get_if<CursorMoved>(&action)) {
            return "cursor " + std::to_string(moved->position.x) + "," +
                   std::to_string(moved->position.y) +
                   (moved->position.visible ? " shown" : " hidden");
        }
        if (const auto* ready = std::get_if<StatisticsReady>(&action)) {
            const SessionStatistics& figures = ready->statistics;
            std::string text = "statistics " + std::to_string(figures.fps) + " fps " +
                               std::to_string(figures.kbps) + " kbps";
            if (figures.lost != 0) {
                text += " " + std::to_string(figures.lost) + " lost";
            }
            if (figures.failed_decodes != 0) {
                text += " " + std::to_string(figures.failed_decodes) + " failed decodes";
            }
            if (figures.decode_us != 0) {
                text += " decode " + std::to_string(figures.decode_us) + " us";
            }
            if (figures.latency) {
                text += " latency " + std::to_string(figures.latency->p50) + "/" +
                        std::to_string(figures.latency->p95) + "/" +
                        std::to_string(figures.latency->p99);
            }
            return text;
        }
        if (const auto* round_trip = std::get_if<RoundTrip>(&action)) {
            return "round trip " + std::to_string(round_trip->ms);
        }
        if (const auto* shown = std::get_if<ShowStatus>(&action)) {
            return "status " + std::string(shown->text);
        }
        if (std::holds_alternative<RepeatUdpRegistration>(action)) {
            return "register udp";
        }
        return "ended";
    }

    Session viewer_;
    Session host_;
};

struct Step {
    SessionEvent event;
    std::vector<std::string> actions;
};

using Lines = std::vector<std::string>;

inline constexpr SessionClock::time_point t0{};

// A session the host has accepted.
class RunningSession : public ::testing::Test {
  protected:
    RunningSession() : session_(host_.take_viewer_session()) {
        session_.handle(host_.control(Accept{}));
    }

    void play(const std::vector<Step>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            EXPECT_EQ(host_.describe(session_.handle(steps[i].event)), steps[i].actions);
        }
    }

    Host host_;
    ViewerSession session_;
};

}  // namespace kestrum::desk::viewer_session_testing
