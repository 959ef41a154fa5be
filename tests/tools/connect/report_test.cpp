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
    const Statistics statistics{30, 1234, 7};
    EXPECT_EQ(status_line("Host is busy", false), "Host is busy\n");
    EXPECT_EQ(status_line("Host is busy", true), "{\"status\":\"Host is busy\"}\n");
    EXPECT_EQ(statistics_line(statistics, false), "30 fps   1234 kbps   7 ms\n");
    EXPECT_EQ(statistics_line(statistics, true), "{\"fps\":30,\"kbps\":1234,\"ms\":7}\n");
    const Statistics largest{4294967295u, 4294967295u, 4294967295u};
    EXPECT_EQ(statistics_line(largest, true),
              "{\"fps\":4294967295,\"kbps\":4294967295,\"ms\":4294967295}\n");
}

}  // namespace
}  // namespace kestrum::tools
