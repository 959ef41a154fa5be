#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewer/input.hpp"

namespace kestrum::viewer {
namespace {

using protocol::Key;
using protocol::Pointer;

// Picture 1920x1080 in an area of 800x600: shown at 0,75 800x450.
const PointerGeometry kGeometry{1920, 1080, {800, 600}};
constexpr ClientPoint kCentre{400, 300};
constexpr ClientPoint kOnTheBar{400, 10};

constexpr KeyCode kA{0x1E, false};
constexpr KeyCode kF{0x21, false};
constexpr KeyCode kRightCtrl{0x1D, true};
constexpr KeyCode kRightAlt{0x38, true};
constexpr KeyCode kKeypadEnter{0x1C, true};

Key down(KeyCode code) {
    return key_message(code, false);
}
Key up(KeyCode code) {
    return key_message(code, true);
}

std::vector<InputEvent> events(std::initializer_list<InputEvent> list) {
    return list;
}

// Control taken with a click at the centre, which is then released.
RemoteControl controlling() {
    RemoteControl control;
    control.press(MouseButton::Left, kCentre, kGeometry);
    control.release(MouseButton::Left, kCentre, kGeometry);
    return control;
}

TEST(KeyCapture, ScanCodeAndFlags) {
    struct Case {
        std::int64_t lparam;
        bool released;
        Key expected;
    };
    for (auto c : {Case{0x011C0001, false, {0x1C, 2}}, Case{0xC11C0001, true, {0x1C, 3}},
                   Case{0x001E0001, false, {0x1E, 0}}, Case{0xC01E0001, true, {0x1E, 1}},
                   Case{0x7FFF0001, false, {0xFF, 2}}}) {
        EXPECT_EQ(key_message(key_code(c.lparam), c.released), c.expected);
    }
}

TEST(PointerMapping, FullScreenHasNoBand) {
    EXPECT_EQ(picture_area(1600, 1000, 0), (AreaSize{1600, 1000}));
    EXPECT_EQ(picture_area(1600, 1000), (AreaSize{1600, 964}));
    // The bottom row of a full-screen 16:10 picture maps to the bottom edge.
    const PointerGeometry full{1600, 1000, picture_area(1600, 1000, 0)};
    auto bottom = map_pointer({0, 999}, full, 0);
    ASSERT_TRUE(bottom);
    EXPECT_EQ(bottom->y, 65469);
}

TEST(RemoteControlTest, ControlIsTakenByAClickAndGivenBackByEscape) {
    RemoteControl control;

    // Before the first click nothing is forwarded.
    EXPECT_TRUE(control.move({0, 75}, kGeometry).events.empty());
    EXPECT_TRUE(control.key(kA, false).events.empty());
    EXPECT_TRUE(control.key(kA, true).events.empty());

    auto press = control.press(MouseButton::Left, {0, 75}, kGeometry);
    EXPECT_TRUE(press.capture);
    EXPECT_EQ(press.events, events({Pointer{0, 0, 1, 0}}));
    EXPECT_TRUE(control.controlling());

    auto drag = control.move({799, 524}, kGeometry);
    EXPECT_EQ(drag.events, events({Pointer{65453, 65389, 1, 0}}));
    // Dragged outside the window while captured: nothing until back over the picture.
    EXPECT_TRUE(control.move({-20, 700}, kGeometry).events.empty());
    EXPECT_EQ(control.release(MouseButton::Left, kCentre, kGeometry).events,
              events({Pointer{32767, 32767, 0, 0}}));
    EXPECT_EQ(control.key(kA, false).events, events({down(kA)}));
    EXPECT_EQ(control.key(kA, true).events, events({up(kA)}));

    // Esc is never forwarded, pressed or released, and gives control and the capture back.
    auto esc = control.key(kEscapeKey, false);
    EXPECT_TRUE(esc.release_capture);
    EXPECT_TRUE(esc.events.empty());
    EXPECT_FALSE(control.controlling());
    EXPECT_TRUE(control.key(kEscapeKey, true).events.empty());
    EXPECT_TRUE(control.move(kCentre, kGeometry).events.empty());
    EXPECT_TRUE(control.key(kA, false).events.empty());

    // A release while not controlling is recorded but not forwarded.
    control.press(MouseButton::Left, kCentre, kGeometry);
    control.key(kEscapeKey, false);
    EXPECT_TRUE(control.release(MouseButton::Left, kCentre, kGeometry).events.empty());
    EXPECT_EQ(control.buttons_down(), 0);

    auto again = control.press(MouseButton::Left, kCentre, kGeometry);
    EXPECT_EQ(again.events, events({Pointer{32767, 32767, 1, 0}}));
    // A click on a bar takes control without sending anything.
    control.key(kEscapeKey, false);
    auto on_bar = control.press(MouseButton::Left, kOnTheBar, kGeometry);
    EXPECT_TRUE(on_bar.events.empty());
    EXPECT_TRUE(on_bar.capture);
    EXPECT_TRUE(control.controlling());
}

TEST(RemoteControlTest, ButtonsAreABitSet) {
    struct Step {
        MouseButton button;
        bool released;
        std::uint8_t buttons;  // in the Pointer sent
    };
    RemoteControl control = controlling();
    for (auto step : {Step{MouseButton::Right, false, 2}, Step{MouseButton::Right, true, 0},
                      Step{MouseButton::Middle, false, 4}, Step{MouseButton::Middle, true, 0},
                      Step{MouseButton::Left, false, 1}, Step{MouseButton::Right, false, 3},
                      Step{MouseButton::Middle, false, 7}, Step{MouseButton::Left, true, 6},
                      Step{MouseButton::Right, true, 4}, Step{MouseButton::Middle, true, 0}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(step.button)) +
                     (step.released ? " up" : " down"));
        auto outcome = step.released ? control.release(step.button, kCentre, kGeometry)
                                     : control.press(step.button, kCentre, kGeometry);
        EXPECT_EQ(outcome.events, events({Pointer{32767, 32767, step.buttons, 0}}));
        // Every press keeps the mouse captured, so that its release reaches the window.
        EXPECT_EQ(outcome.capture, !step.released);
    }
    // Moves carry the buttons held.
    control.press(MouseButton::Middle, kCentre, kGeometry);
    EXPECT_EQ(control.move({0, 75}, kGeometry).events, events({Pointer{0, 0, 4, 0}}));
}

TEST(RemoteControlTest, AButtonLetGoOffThePictureIsReleasedOnTheHost) {
    struct Case {
        const char* where;
        ClientPoint at;
    };
    for (auto c : {Case{"on a bar", kOnTheBar}, Case{"on the band", {400, 590}},
                   Case{"outside the window", {-20, 700}}}) {
        SCOPED_TRACE(c.where);
        RemoteControl control = controlling();
        control.press(MouseButton::Left, kCentre, kGeometry);
        control.press(MouseButton::Right, kCentre, kGeometry);
        control.move({0, 75}, kGeometry);
        EXPECT_TRUE(control.move(c.at, kGeometry).events.empty());
        // Each release reaches the host where it last saw the pointer.
        EXPECT_EQ(control.release(MouseButton::Left, c.at, kGeometry).events,
                  events({Pointer{0, 0, 2, 0}}));
        EXPECT_EQ(control.release(MouseButton::Right, c.at, kGeometry).events,
                  events({Pointer{0, 0, 0, 0}}));
        // Nothing is held any more: Esc has nothing left to release.
        EXPECT_TRUE(control.key(kEscapeKey, false).events.empty());
    }
    // A button pressed off the picture was never sent, so its release is not either.
    RemoteControl control = controlling();
    control.press(MouseButton::Right, kOnTheBar, kGeometry);
    EXPECT_TRUE(control.release(MouseButton::Right, kOnTheBar, kGeometry).events.empty());
}

TEST(RemoteControlTest, OnlyTheLeftButtonTakesControl) {
    RemoteControl control;
    for (auto button : {MouseButton::Right, MouseButton::Middle}) {
        auto press = control.press(button, kCentre, kGeometry);
        EXPECT_TRUE(press.events.empty());
        EXPECT_FALSE(press.capture);
        EXPECT_TRUE(control.release(button, kCentre, kGeometry).events.empty());
    }
    EXPECT_FALSE(control.controlling());
    // A right button still held when control is taken is reported with the left one.
    control.press(MouseButton::Right, kCentre, kGeometry);
    EXPECT_EQ(control.press(MouseButton::Left, kCentre, kGeometry).events,
              events({Pointer{32767, 32767, 3, 0}}));
}

TEST(RemoteControlTest, WheelDeltasPassThrough) {
    struct Case {
        std::int16_t delta;
        ClientPoint at;
        std::vector<InputEvent> expected;
    };
    const std::vector<Case> cases = {
        {120, kCentre, events({Pointer{32767, 32767, 0, 120}})},
        {-120, kCentre, events({Pointer{32767, 32767, 0, -120}})},
        {360, {0, 75}, events({Pointer{0, 0, 0, 360}})},
        {30, kCentre, events({Pointer{32767, 32767, 0, 30}})},  // high resolution
        {-32768, kCentre, events({Pointer{32767, 32767, 0, -32768}})},
        {0, kCentre, {}},
        {120, kOnTheBar, {}},
    };
    RemoteControl control = controlling();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delta);
        EXPECT_EQ(control.wheel(c.delta, c.at, kGeometry).events, c.expected);
    }
    // With a button held the wheel reports it; without control nothing is sent.
    control.press(MouseButton::Right, kCentre, kGeometry);
    EXPECT_EQ(control.wheel(-120, kCentre, kGeometry).events,
              events({Pointer{32767, 32767, 2, -120}}));
    control.key(kEscapeKey, false);
    EXPECT_TRUE(control.wheel(120, kCentre, kGeometry).events.empty());
}

TEST(RemoteControlTest, EscapeReleasesEverythingHeldFirst) {
    RemoteControl control = controlling();
    control.key(kLeftCtrlKey, false);
    control.key(kA, false);
    control.key(kA, false);  // repeats do not add releases
    control.key(kRightAlt, false);
    control.press(MouseButton::Right, {0, 75}, kGeometry);

    auto esc = control.key(kEscapeKey, false);
    EXPECT_TRUE(esc.release_capture);
    EXPECT_EQ(esc.events, events({up(kLeftCtrlKey), up(kA), up(kRightAlt), Pointer{0, 0, 0, 0}}));
    EXPECT_FALSE(control.controlling());
    // The releases were sent once: neither Esc's release nor the keys' own releases repeat them.
    EXPECT_TRUE(control.key(kEscapeKey, true).events.empty());
    EXPECT_TRUE(control.key(kA, true).events.empty());
    EXPECT_TRUE(control.release(MouseButton::Right, kCentre, kGeometry).events.empty());
    EXPECT_TRUE(control.release_all().empty());

    // A key released before Esc is not released again.
    control = controlling();
    control.key(kA, false);
    control.key(kA, true);
    EXPECT_TRUE(control.key(kEscapeKey, false).events.empty());
}

TEST(RemoteControlTest, FocusLossReleasesWhatTheHostHolds) {
    RemoteControl control = controlling();
    control.key(kRightCtrl, false);
    auto lost = control.focus_lost();
    EXPECT_EQ(lost.events, events({up(kRightCtrl)}));
    EXPECT_FALSE(lost.release_capture);
    EXPECT_TRUE(control.focus_lost().events.empty());
    // Control stays; the next key goes through as before.
    EXPECT_TRUE(control.controlling());
    EXPECT_EQ(control.key(kA, false).events, events({down(kA)}));

    // A button held on the host is released where the host last saw the pointer.
    control.press(MouseButton::Left, {799, 524}, kGeometry);
    EXPECT_EQ(control.focus_lost().events, events({up(kA), Pointer{65453, 65389, 0, 0}}));
    EXPECT_EQ(control.buttons_down(), 0);
}

TEST(RemoteControlTest, AltCombinationsAreForwardedAsTwoKeys) {
    RemoteControl control = controlling();
    std::vector<InputEvent> sent;
    for (auto [code, released] : {std::pair{kLeftAltKey, false}, std::pair{kF, false},
                                  std::pair{kF, true}, std::pair{kLeftAltKey, true}}) {
        auto outcome = control.key(code, released);
        sent.insert(sent.end(), outcome.events.begin(), outcome.events.end());
    }
    EXPECT_EQ(sent, events({down(kLeftAltKey), down(kF), up(kF), up(kLeftAltKey)}));
    EXPECT_TRUE(control.release_all().empty());
}

TEST(RemoteControlTest, CtrlAltEnterTogglesFullScreenOnce) {
    for (KeyCode enter : {kEnterKey, kKeypadEnter}) {
        for (bool in_control : {true, false}) {
            SCOPED_TRACE(std::to_string(enter.extended) + " " + std::to_string(in_control));
            RemoteControl control = in_control ? controlling() : RemoteControl{};
            control.key(kRightCtrl, false);
            control.key(kLeftAltKey, false);
            auto first = control.key(enter, false);
            EXPECT_TRUE(first.toggle_full_screen);
            EXPECT_TRUE(first.events.empty());
            // The key repeats while held: no second toggle, nothing for the host.
            auto repeat = control.key(enter, false);
            EXPECT_FALSE(repeat.toggle_full_screen);
            EXPECT_TRUE(repeat.events.empty());
            EXPECT_TRUE(control.key(enter, true).events.empty());
            // Enter alone goes to the host again.
            control.key(kLeftAltKey, true);
            auto alone = control.key(enter, false);
            EXPECT_FALSE(alone.toggle_full_screen);
            EXPECT_EQ(alone.events.size(), in_control ? 1u : 0u);
        }
    }
}

TEST(RemoteControlTest, CtrlAltDel) {
    // From the menu, with nothing held: the whole combination.
    RemoteControl control = controlling();
    EXPECT_EQ(control.ctrl_alt_del(),
              events({down(kLeftCtrlKey), down(kLeftAltKey), down(kDeleteKey), up(kDeleteKey),
                      up(kLeftAltKey), up(kLeftCtrlKey)}));

    // Ctrl+Alt+End while controlling: the host holds Ctrl and Alt already and gets Delete;
    // End is kept, pressed and released.
    control.key(kRightCtrl, false);
    control.key(kLeftAltKey, false);
    EXPECT_EQ(control.key(kEndKey, false).events, events({down(kDeleteKey), up(kDeleteKey)}));
    EXPECT_TRUE(control.key(kEndKey, true).events.empty());
    EXPECT_EQ(control.release_all(), events({up(kRightCtrl), up(kLeftAltKey)}));

    // Without control it sends nothing.
    RemoteControl idle;
    idle.key(kLeftCtrlKey, false);
    idle.key(kLeftAltKey, false);
    EXPECT_TRUE(idle.key(kEndKey, false).events.empty());
}

TEST(RemoteControlTest, ANewSessionStartsWithNothingHeld) {
    RemoteControl control = controlling();
    control.key(kA, false);
    control.press(MouseButton::Right, kCentre, kGeometry);
    control.reset();
    EXPECT_FALSE(control.controlling());
    EXPECT_TRUE(control.release_all().empty());
}

// When the host or the relay is gone the viewer's own keys work again: nothing goes to the
// host, and a click does not take control back until a new session starts.
TEST(RemoteControlTest, TheEndOfTheSessionGivesControlBackUntilTheNext) {
    constexpr KeyCode kF4{0x3E, false};
    RemoteControl control = controlling();
    control.key(kA, false);
    control.press(MouseButton::Right, kCentre, kGeometry);

    auto ended = control.session_ended();
    EXPECT_TRUE(ended.release_capture);
    EXPECT_TRUE(ended.events.empty());  // the host is gone; nothing to release there
    EXPECT_FALSE(control.controlling());
    EXPECT_TRUE(control.release_all().empty());
    EXPECT_FALSE(control.session_ended().release_capture);  // only once

    EXPECT_TRUE(control.key(kLeftAltKey, false).events.empty());
    EXPECT_TRUE(control.key(kF4, false).events.empty());
    auto click = control.press(MouseButton::Left, kCentre, kGeometry);
    EXPECT_FALSE(click.capture);
    EXPECT_TRUE(click.events.empty());
    EXPECT_FALSE(control.controlling());
    EXPECT_TRUE(control.release(MouseButton::Left, kCentre, kGeometry).events.empty());
    EXPECT_TRUE(control.release(MouseButton::Right, kCentre, kGeometry).events.empty());

    control.reset();
    EXPECT_EQ(control.press(MouseButton::Left, kCentre, kGeometry).events,
              events({Pointer{32767, 32767, 1, 0}}));
    EXPECT_TRUE(control.controlling());
}

}  // namespace
}  // namespace kestrum::viewer
