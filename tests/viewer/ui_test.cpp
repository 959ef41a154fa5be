#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "viewer/display.hpp"
#include "viewer/form.hpp"
#include "viewer/input.hpp"
#include "viewer/launch.hpp"
#include "viewer/text.hpp"

namespace kestrum::viewer {
namespace {

TEST(ConnectForm, Checks) {
    struct Case {
        std::string id;
        std::string password;
        std::optional<std::uint64_t> host_id;  // nothing: the text below is shown
        std::string_view failure;
        std::string used_password;
    };
    // Exactly the shortest password that is accepted; seven bytes are refused below.
    const std::string eight = "abcdefgh";
    // An ID is ten digits that do not begin with 0, once spaces and hyphens are removed. Outer
    // white space, including the wide space U+3000, is trimmed from a password before its length
    // is checked, so "  abc  " counts as 3 bytes. White space inside it stays.
    const std::vector<Case> cases = {
        {"1234567890", eight, 1234567890, {}, eight},
        {"12345 67890", eight, 1234567890, {}, eight},
        {"12345-67890", eight, 1234567890, {}, eight},
        {"  1234567890\t", eight, 1234567890, {}, eight},
        {"123456789", eight, std::nullopt, kBadIdText, {}},
        {"0123456789", eight, std::nullopt, kBadIdText, {}},
        {"12345678901", eight, std::nullopt, kBadIdText, {}},
        {"", eight, std::nullopt, kBadIdText, {}},
        {"123456789x", eight, std::nullopt, kBadIdText, {}},
        // The ID is checked first.
        {"123", "short", std::nullopt, kBadIdText, {}},
        {"1234567890", "abcdefg", std::nullopt, kShortPasswordText, {}},
        {"1234567890", "", std::nullopt, kShortPasswordText, {}},
        // Length counts UTF-8 bytes: four two-byte letters pass.
        {"1234567890", "\u00e4\u00f6\u00fc\u00df", 1234567890, {}, "\u00e4\u00f6\u00fc\u00df"},
        {"1234567890", "   abcdefgh   ", 1234567890, {}, eight},
        {"1234567890", "  abc  ", std::nullopt, kShortPasswordText, {}},
        {"1234567890", "\u3000abcdefg\u3000", std::nullopt, kShortPasswordText, {}},
        {"1234567890", "pass word", 1234567890, {}, "pass word"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " / " + c.password);
        auto result = check_connect(c.id, c.password);
        // A set host_id means that the input must pass; otherwise the failure text is compared.
        if (c.host_id) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->host_id, *c.host_id);
            EXPECT_EQ(result->password, c.used_password);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.failure);
        }
    }
}

// CONNECT with a launcher that cannot start the session's thread: no session, and the status
// says so rather than leaving the form as if nothing had been pressed.
TEST(ConnectForm, NoSessionThreadIsShownInTheStatus) {
    const ViewerStore store{.dir = "store", .identity = protocol::Identity::generate(), .pins = {}};
    const FrameSlotHandle frame_slot = make_frame_slot();
    const StatusHandle status = make_status();
    const SessionLauncher no_thread = [](SessionStart) { return false; };
    for (const SessionLauncher& launcher : {no_thread, SessionLauncher()}) {
        set_status(*status, "Idle");
        EXPECT_FALSE(
            connect_session("1234567890", "password", store, frame_slot, status, launcher));
        EXPECT_EQ(status->with([](const SharedStatus& record) { return record.text; }),
                  kNoSessionThreadText);
    }
}

// From CONNECT the status is the session's to write: it reads as before the press until the
// session tells more (an unreachable relay goes straight to its failure text), and a session
// that writes its own status at once keeps it.
TEST(ConnectForm, TheStatusIsLeftToTheSessionFromConnect) {
    const ViewerStore store{.dir = "store", .identity = protocol::Identity::generate(), .pins = {}};
    const FrameSlotHandle frame_slot = make_frame_slot();
    const StatusHandle status = make_status();
    std::string seen_at_launch;
    const SessionLauncher quiet = [&](SessionStart start) {
        seen_at_launch = start.status->with([](const SharedStatus& record) { return record.text; });
        return true;
    };
    ASSERT_TRUE(connect_session("1234567890", "password", store, frame_slot, status, quiet));
    EXPECT_EQ(seen_at_launch, kInitialStatusText);
    EXPECT_EQ(status->with([](const SharedStatus& record) { return record.text; }),
              kInitialStatusText);

    const SessionLauncher quick = [](SessionStart start) {
        set_status(*start.status, "Host is offline");
        return true;
    };
    ASSERT_TRUE(connect_session("1234567890", "password", store, frame_slot, status, quick));
    EXPECT_EQ(status->with([](const SharedStatus& record) { return record.text; }),
              "Host is offline");
}

// The window goes back to the form once the pump has marked the status ended or let the input
// queue go, whichever comes first.
TEST(ConnectForm, TheSessionIsOverOnceItsStatusIsEndedOrItsInputIsGone) {
    const ViewerStore store{.dir = "store", .identity = protocol::Identity::generate(), .pins = {}};
    std::optional<SessionStart> started;
    const SessionLauncher keep = [&](SessionStart start) {
        started.emplace(std::move(start));
        return true;
    };
    for (const bool by_status : {true, false}) {
        SCOPED_TRACE(by_status ? "status ended" : "input gone");
        const StatusHandle status = make_status();
        auto session =
            connect_session("1234567890", "password", store, make_frame_slot(), status, keep);
        ASSERT_TRUE(session.has_value());
        EXPECT_FALSE(session_over(session->input, *status));
        if (by_status) {
            status->with([](SharedStatus& record) { record.ended = true; });
        } else {
            started.reset();
        }
        EXPECT_TRUE(session_over(session->input, *status));
    }
}

// Esc calls a session off only while it connects: neither once the host has accepted it (Esc
// then gives control back) nor once it has ended, nor before any session.
TEST(ConnectForm, EscCallsOffOnlyASessionThatIsConnecting) {
    struct Case {
        const char* name;
        bool accepted;
        bool ended;
        bool called_off;
    };
    const Case cases[] = {
        {"connecting", false, false, true},
        {"accepted", true, false, false},
        {"ended while connecting", false, true, false},
        {"ended after it ran", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StatusHandle status = make_status();
        status->with([&](SharedStatus& record) {
            record.accepted = c.accepted;
            record.ended = c.ended;
        });
        const auto stop = std::make_shared<StopFlag>();
        EXPECT_EQ(call_off_connecting(stop, *status), c.called_off);
        EXPECT_EQ(stop->is_raised(), c.called_off);
    }
    EXPECT_FALSE(call_off_connecting(nullptr, *make_status()));
}

// A closed window waits for every session thread still running, one that has ended and is still
// shutting down included, and no longer than it is told.
TEST(ConnectForm, SessionThreadsAreWaitedForUntilTheLastHasFinished) {
    SessionThreads threads;
    EXPECT_TRUE(threads.wait_for(std::chrono::milliseconds(0)));
    threads.started();
    threads.started();
    threads.finished();
    EXPECT_FALSE(threads.wait_for(std::chrono::milliseconds(10)));
    std::thread last([&] { threads.finished(); });
    EXPECT_TRUE(threads.wait_for(std::chrono::seconds(10)));
    last.join();
}

TEST(ConnectForm, FieldText) {
    // U+3000 is trimmed like an ordinary space, while the space between the words stays.
    EXPECT_EQ(field_text(u"  hello world \u3000"), "hello world");
    EXPECT_EQ(field_text(u"\u00e4\U0001F600"), "\u00e4\U0001F600");
    // An unpaired surrogate is replaced, not dropped.
    EXPECT_EQ(field_text(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\uFFFDb");
    // A low surrogate without a high one before it is replaced as well.
    EXPECT_EQ(field_text(std::u16string(1, char16_t(0xDC00))), "\uFFFD");
    // Only the first 127 units are read.
    EXPECT_EQ(field_text(std::u16string(200, u'x')), std::string(127, 'x'));
}

TEST(ConnectForm, ConnectButtonHitArea) {
    struct Case {
        int x, y;
        bool hit;
    };
    // The button covers x 28 to 179 and y 200 to 235, the last values included; the misses lie one
    // pixel outside an edge.
    for (auto c :
         {Case{28, 200, true}, Case{179, 235, true}, Case{100, 210, true}, Case{27, 210, false},
          Case{180, 210, false}, Case{100, 199, false}, Case{100, 236, false}}) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        EXPECT_EQ(hits_connect_button(c.x, c.y), c.hit);
    }
}

TEST(ConnectForm, ScalesWithTheWindowsDpi) {
    struct Case {
        int value;
        unsigned dpi;
        int scaled;
    };
    // The result is value * dpi / 96, rounded to nearest with halves away from zero: 6 at 120 DPI
    // is 7.5 and gives 8, and -1 at 48 DPI is -0.5 and gives -1.
    for (auto c : {Case{28, 96, 28}, Case{28, 144, 42}, Case{28, 120, 35}, Case{236, 192, 472},
                   Case{-16, 144, -24}, Case{-16, 120, -20}, Case{6, 120, 8}, Case{1, 48, 1},
                   Case{-1, 48, -1}, Case{0, 288, 0}}) {
        SCOPED_TRACE(std::to_string(c.value) + " at " + std::to_string(c.dpi));
        EXPECT_EQ(scale_for_dpi(c.value, c.dpi), c.scaled);
    }
    // At 144 DPI the button covers x 42..269, y 300..353.
    EXPECT_TRUE(hits_connect_button(42, 300, 144));
    // The last pixel inside: the width of 152 scales to 228, so the button ends before 42 + 228 =
    // 270, and the height of 36 scales to 54, so it ends before 354.
    EXPECT_TRUE(hits_connect_button(269, 353, 144));
    EXPECT_FALSE(hits_connect_button(41, 320, 144));
    EXPECT_FALSE(hits_connect_button(270, 320, 144));
    EXPECT_FALSE(hits_connect_button(100, 299, 144));
    EXPECT_FALSE(hits_connect_button(100, 354, 144));
}

TEST(PointerMapping, PictureArea) {
    struct Case {
        std::int64_t width, height;
        AreaSize area;
    };
    // The area is the client area less a band of 36 rows, and neither side goes below 2. So 636
    // rows leave 600, and 37 would leave 1 but give 2. Zero and negative sizes give 2 by 2 too.
    for (auto c : {Case{800, 636, {800, 600}}, Case{944, 601, {944, 565}}, Case{0, 0, {2, 2}},
                   Case{1, 30, {2, 2}}, Case{100, 37, {100, 2}}, Case{100, 38, {100, 2}},
                   Case{100, 39, {100, 3}}, Case{-5, -5, {2, 2}}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(picture_area(c.width, c.height), c.area);
    }
}

TEST(PointerMapping, PositionsOverThePicture) {
    // The picture is fitted with its proportions kept and then centred. At a width of 800 it is
    // 800 * 1080 / 1920 = 450 high, which leaves 75 rows above and below.
    const PointerGeometry wide{1920, 1080, {800, 600}};  // shown at 0,75 800x450
    // Here the height is the limit: 565 * 1280 / 1024 is 706 when cut to a whole number, and (944
    // - 706) / 2 leaves 119 columns at the left.
    const PointerGeometry tall{1280, 1024, {944, 565}};  // shown at 119,0 706x565
    struct Case {
        const char* name;
        PointerGeometry geometry;
        ClientPoint point;
        std::optional<std::pair<int, int>> expected;
    };
    // A position becomes its offset in the picture times 65535 over the picture's size, rounded
    // down. The bottom right pixel gives 799 * 65535 / 800 = 65453 and 449 * 65535 / 450 = 65389,
    // so 65535 itself is not reached. Points on the bars or the status band give no event.
    const std::vector<Case> cases = {
        {"top left corner", wide, {0, 75}, std::pair{0, 0}},
        {"bottom right corner", wide, {799, 524}, std::pair{65453, 65389}},
        {"centre", wide, {400, 300}, std::pair{32767, 32767}},
        {"bar above", wide, {400, 50}, std::nullopt},
        {"bar below", wide, {400, 525}, std::nullopt},
        {"status band", wide, {400, 610}, std::nullopt},
        {"right of the picture", wide, {800, 300}, std::nullopt},
        {"outside the window", wide, {-1, 300}, std::nullopt},
        {"far outside", wide, {-32768, -32768}, std::nullopt},
        {"left bar", tall, {118, 100}, std::nullopt},
        {"left edge", tall, {119, 0}, std::pair{0, 0}},
        {"right edge", tall, {824, 564}, std::pair{65442, 65419}},
        {"right bar", tall, {825, 10}, std::nullopt},
        {"no picture", {0, 0, {800, 600}}, {10, 10}, std::nullopt},
        {"picture below 2x2", {1, 100, {800, 600}}, {400, 300}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = map_pointer(c.point, c.geometry, 0);
        if (!c.expected) {
            EXPECT_FALSE(event.has_value());
            continue;
        }
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->x, c.expected->first);
        EXPECT_EQ(event->y, c.expected->second);
        EXPECT_EQ(event->wheel, 0);
        EXPECT_EQ(event->buttons, 0);
    }
}

TEST(PointerMapping, MousePositionFromLParam) {
    struct Case {
        std::int64_t lparam;
        int x, y;
    };
    // The low 16 bits are x and the next 16 are y, both signed. In 0xFFFF0005 the upper half is
    // -1, not 65535, as happens when the mouse is above or left of the client area.
    for (auto c : {Case{0x00C80064, 100, 200}, Case{0xFFFF0005, 5, -1}, Case{0x0005FFFE, -2, 5},
                   Case{0x7FFF8000, -32768, 32767}}) {
        auto point = mouse_position(c.lparam);
        EXPECT_EQ(point.x, c.x);
        EXPECT_EQ(point.y, c.y);
    }
}

TEST(FrameDisplay, WindowTitle) {
    SharedStatus status;
    status.text = "Click the picture to control. Esc releases.";
    status.period.fps = 30;
    status.period.kbps = 412;
    status.ms = 18;
    EXPECT_EQ(window_title(status),
              "Click the picture to control. Esc releases.   30 fps   412 kbps   18 ms");
    EXPECT_EQ(window_title(SharedStatus{
                  .text = "Connection lost", .ms = 0, .period = {.fps = 0, .kbps = 0}}),
              "Connection lost   0 fps   0 kbps   0 ms");
    EXPECT_EQ(window_title(
                  SharedStatus{.text = "", .ms = 100, .period = {.fps = 4294967295u, .kbps = 1}}),
              "   4294967295 fps   1 kbps   100 ms");

    // Once the session has ended the last period's figures are dropped, whatever they were;
    // the text stays.
    status.ended = true;
    for (const char* text : {"Connection lost", "Disconnected", "The host denied the session"}) {
        status.text = text;
        EXPECT_EQ(window_title(status), text);
    }
    Guarded<SharedStatus> guarded;
    guarded.with([&](SharedStatus& record) { record = status; });
    EXPECT_EQ(window_title(guarded), "The host denied the session");
}

TEST(FrameDisplay, OnlyANewNonEmptyPictureIsTaken) {
    Guarded<FrameSlot> slot;
    // Serial of the last picture taken. It starts at 0, which stands for none, since the first
    // stored picture gets serial 1.
    std::uint64_t last = 0;
    EXPECT_FALSE(take_new_picture(slot, last));
    EXPECT_EQ(last, 0u);

    // A cursor alone does not make a picture.
    slot.with([](FrameSlot& record) { record.cursor = {5, 5, true}; });
    EXPECT_FALSE(take_new_picture(slot, last));

    // Two pixels by one at four bytes each, hence 8 bytes.
    store_picture(slot, 2, 1, protocol::Bytes(8, 1));
    auto first = take_new_picture(slot, last);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->serial, 1u);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(first->pixels, protocol::Bytes(8, 1));
    // The serial now equals last, so the same picture is not handed out twice.
    EXPECT_FALSE(take_new_picture(slot, last));
    // The slot keeps its own picture.
    slot.with([](const FrameSlot& record) { EXPECT_EQ(record.pixels.size(), 8u); });

    // Two pictures between ticks: only the second is taken.
    store_picture(slot, 1, 1, protocol::Bytes(4, 2));
    store_picture(slot, 1, 2, protocol::Bytes(8, 3));
    auto newest = take_new_picture(slot, last);
    ASSERT_TRUE(newest);
    // Serial 2 was overwritten before it was taken, so the numbers seen by the taker may jump.
    EXPECT_EQ(newest->serial, 3u);
    EXPECT_EQ(newest->height, 2u);
    EXPECT_EQ(newest->pixels, protocol::Bytes(8, 3));
    EXPECT_FALSE(take_new_picture(slot, last));
}

// The band below the picture is background to the last pixel, whatever the window's width, and
// nothing is written past the canvas.
TEST(FrameDisplay, WindowCanvasEndsInAFullBand) {
    // Two red pixels in the byte order blue, green, red, alpha.
    const protocol::Bytes red{0, 0, 255, 255, 0, 0, 255, 255};
    const codec::PictureView picture{red, 2, 1};
    for (const AreaSize client : {AreaSize{2, 2}, AreaSize{7, 40}, AreaSize{333, 100}}) {
        // The band gives way to keep at least one row for the picture: a height of 2 leaves a band
        // of 1, while 40 rows leave 36 for the band and 4 above it.
        const std::uint32_t band = std::min<std::uint32_t>(36, client.height - 1);
        const std::size_t bytes = std::size_t{client.width} * client.height * 4;
        // The four extra bytes are a guard: they lie outside the span passed on, so a changed
        // value means a write past the canvas.
        std::vector<std::uint8_t> memory(bytes + 4, 0xAB);
        compose_window_canvas(std::span(memory).first(bytes), client, band, picture, std::nullopt);
        // Starts at the band's first pixel and walks to the canvas's end, so a remainder at odd
        // widths would show up.
        for (std::size_t at = bytes - std::size_t{client.width} * band * 4; at < bytes; at += 4) {
            ASSERT_EQ(std::memcmp(memory.data() + at, codec::kBackgroundBgra, 4), 0)
                << client.width << "x" << client.height << " at byte " << at;
        }
        EXPECT_EQ(memory[bytes], 0xAB);
        // The picture area above it: red in the middle of the top row.
        const std::size_t middle = std::size_t{client.width} / 2 * 4;
        // The middle column is checked because the picture may have bars at its sides: in 333 by
        // 64 it is 128 wide. Green 0 with red 255 tells it from a canvas left at 0xAB.
        EXPECT_EQ(memory[middle + 1], 0);
        EXPECT_EQ(memory[middle + 2], 255);
    }
}

// Into rows further apart than the client area is wide (a mapped texture's), the window canvas
// is the packed one row by row and the bytes between rows are left alone.
TEST(FrameDisplay, WindowCanvasIntoRowsWithGaps) {
    const protocol::Bytes red{0, 0, 255, 255, 0, 0, 255, 255};
    const codec::PictureView picture{red, 2, 1};
    for (const AreaSize client : {AreaSize{2, 2}, AreaSize{7, 40}, AreaSize{333, 100}}) {
        const std::uint32_t band = std::min<std::uint32_t>(36, client.height - 1);
        std::vector<std::uint8_t> packed;
        // The vector starts empty and is sized by the call; it then serves as the reference
        // without gaps.
        compose_window_canvas(packed, client, band, picture, std::nullopt);
        const std::size_t row_bytes = std::size_t{client.width} * 4;
        // Twelve bytes, or three pixels, lie between rows: at width 7 a row has 28 bytes and the
        // next begins at 40.
        const std::size_t stride = row_bytes + 12;
        std::vector<std::uint8_t> memory(stride * client.height, 0xAB);
        compose_window_canvas(codec::CanvasTarget{memory, client.width, client.height, stride},
                              band, picture, std::nullopt);
        for (std::uint32_t y = 0; y < client.height; ++y) {
            const std::uint8_t* row = memory.data() + y * stride;
            ASSERT_EQ(std::memcmp(row, packed.data() + y * row_bytes, row_bytes), 0)
                << client.width << "x" << client.height << " row " << y;
            // The gap after the last row is checked too, as memory covers full strides for the
            // whole height.
            ASSERT_TRUE(std::all_of(row + row_bytes, row + stride,
                                    [](std::uint8_t b) { return b == 0xAB; }))
                << client.width << "x" << client.height << " gap after row " << y;
        }
    }
}

TEST(FrameDisplay, CursorOverlayOnlyForAVisibleKnownShape) {
    PictureCopy picture;
    picture.cursor = {40, 50, true};
    // The cursor is visible, but no shape has arrived yet, so there is nothing to draw.
    EXPECT_FALSE(cursor_overlay(picture));

    picture.cursor_shape = CursorImage{2, 1, 1, 0, protocol::Bytes(8, 0xFF)};
    auto overlay = cursor_overlay(picture);
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->x, 40);
    EXPECT_EQ(overlay->y, 50);
    EXPECT_EQ(overlay->hotspot_x, 1);
    EXPECT_EQ(overlay->hotspot_y, 0);
    EXPECT_EQ(overlay->width, 2u);
    EXPECT_EQ(overlay->height, 1u);
    // The overlay refers to the picture's own pixels and does not copy them, so the picture must
    // outlive it.
    EXPECT_EQ(overlay->pixels.data(), picture.cursor_shape->pixels.data());

    picture.cursor.visible = false;
    EXPECT_FALSE(cursor_overlay(picture));
}

TEST(Text, Utf8AndWhiteSpace) {
    EXPECT_TRUE(is_valid_utf8("plain \u00e4 \u20ac \U0001F600"));
    // In order: a lone continuation byte, a cut-off sequence, "/" in overlong two-byte and
    // three-byte forms, a surrogate, a code point just past U+10FFFF, a five-byte form, and a byte
    // that UTF-8 does not use.
    for (std::string bad : {"\x80", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                            "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "ok\xFF"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
    // The no-break space and the em space go as well, while the space between x and y stays.
    EXPECT_EQ(trim_white_space("\t\n \u00a0x y\u2003\r"), "x y");
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(utf16_from_utf8("a\u00e4\U0001F600"), u"a\u00e4\U0001F600");
    // Conversion does not fail on invalid input; the bad byte becomes a replacement character.
    EXPECT_EQ(utf16_from_utf8("a\xFF"), u"a\uFFFD");
}

}  // namespace
}  // namespace kestrum::viewer
