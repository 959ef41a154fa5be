/*
 * Checks the text kestrum-connect prints: JSON strings, status lines and statistics lines, the
 * last two in a plain and a JSON form chosen by a flag. Whole lines are compared, line feed
 * included, because other programs may read them.
 */
#include "report.hpp"

#include <gtest/gtest.h>

namespace kestrum::tools {
namespace {

TEST(Report, JsonStringsEscapeWhatJsonRequires) {
    struct Case {
        std::string_view text;
        std::string_view json;
    };
    const Case cases[] = {
        {"Disconnected", R"("Disconnected")"},
        {"Click the picture to control. Esc releases.",
         R"("Click the picture to control. Esc releases.")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\Kestrum)", R"("C:\\Kestrum")"},
        {"two\nlines\r\tend", R"("two\nlines\r\tend")"},
        {std::string_view("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {"Schlüssel", "\"Schlüssel\""},  // UTF-8 passes through
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.text), c.json) << c.text;
    }
}

TEST(Report, LinesInBothForms) {
    // The fields not given here show as zero in the JSON form, and without a latency its three
    // members are left out. The plain form has just the first three numbers.
    const Statistics statistics{30, 1234, 7};
    EXPECT_EQ(status_line("Host is busy", false), "Host is busy\n");
    EXPECT_EQ(status_line("Host is busy", true), "{\"status\":\"Host is busy\"}\n");
    EXPECT_EQ(statistics_line(statistics, false), "30 fps   1234 kbps   7 ms\n");
    EXPECT_EQ(statistics_line(statistics, true),
              "{\"fps\":30,\"kbps\":1234,\"ms\":7,\"lost\":0,\"failed_decodes\":0,"
              "\"decode_ms\":0.00}\n");
    // The largest 32-bit value in every field, so a line that was cut short or a number that
    // overflowed would show. 4294967295 microseconds are 4294967.295 ms, expected as 4294967.29.
    const Statistics largest{4294967295u,
                             4294967295u,
                             4294967295u,
                             4294967295u,
                             4294967295u,
                             4294967295u,
                             Latency{4294967295u, 4294967295u, 4294967295u}};
    EXPECT_EQ(statistics_line(largest, true),
              "{\"fps\":4294967295,\"kbps\":4294967295,\"ms\":4294967295,"
              "\"lost\":4294967295,\"failed_decodes\":4294967295,\"decode_ms\":4294967.29,"
              "\"latency_p50\":4294967295,"
              "\"latency_p95\":4294967295,\"latency_p99\":4294967295}\n");
    EXPECT_EQ(statistics_line(largest, false),
              "4294967295 fps   4294967295 kbps   4294967295 ms\n");
    // Decode time in milliseconds with two decimals, from microseconds.
    const Statistics measured{.fps = 60,
                              .kbps = 2000,
                              .ms = 1,
                              .lost = 2,
                              .failed_decodes = 1,
                              .decode_us = 4705,
                              .latency = Latency{9, 12, 20}};
    // 4705 microseconds are 4.705 ms and are expected as 4.70: the third decimal is not rounded
    // up.
    EXPECT_EQ(
        statistics_line(measured, true),
        "{\"fps\":60,\"kbps\":2000,\"ms\":1,\"lost\":2,\"failed_decodes\":1,\"decode_ms\":4.70,"
        "\"latency_p50\":9,\"latency_p95\":12,\"latency_p99\":20}\n");
}

}  // namespace
}  // namespace kestrum::tools
