#include "desk/receive_reports.hpp"

#include <gtest/gtest.h>

namespace kestrum::desk {
namespace {

using namespace std::chrono_literals;

// The counters of a report are 16 bits where a second at full rate could pass them.
TEST(ReceiveReports, CountsSaturateInsteadOfWrapping) {
    const ReceiveReports::Clock::time_point t0{};
    ReceiveReports reports;
    reports.want(100);
    EXPECT_FALSE(reports.on_tick(t0));
    for (int i = 0; i < 70'000; ++i) {
        reports.count_frame();
        reports.count_lost_frame();
    }
    for (int i = 0; i < 3; ++i) {
        reports.count_datagram(0x7000'0000);
    }
    const auto report = reports.on_tick(t0 + 100ms);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->frames, 65535);
    EXPECT_EQ(report->frames_lost, 65535);
    EXPECT_EQ(report->received_bytes, 0xFFFF'FFFFu);
}

}  // namespace
}  // namespace kestrum::desk
