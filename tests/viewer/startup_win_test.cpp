// What ends the Windows viewer before its window runs reaches the person in words: through the
// failure report for the store and the window, and from the report onto standard error or into
// a message box.

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.hpp"
#include "viewer/startup_win.hpp"
#include "viewer/window_win.hpp"

namespace kestrum::viewer {
namespace {

using testing::write_text;

struct Outcome {
    int result = -1;
    std::vector<std::string> reports;
};

Outcome run_with_recorded_report() {
    Outcome outcome;
    outcome.result = run_viewer(GetModuleHandleW(nullptr), [&outcome](std::string_view text) {
        outcome.reports.emplace_back(text);
    });
    return outcome;
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool ends_in_words(const std::string& text) {
    return !text.empty() && text.back() != '.' && text.back() != '\n' && text.back() != '\r' &&
           text.back() != ' ';
}

class StartUp : public testing::StoreTest {};

// Each way the store can fail to open ends the viewer with status 1, one report that names the
// folder, says what failed and, where the system gave one, its reason; and no window.
TEST_F(StartUp, AStoreThatCannotBeOpenedIsReported) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& dir)> prepare;
        std::string says;
        bool with_reason;
    };
    const Case cases[] = {
        {"the data folder is a file", [](const auto& dir) { write_text(dir, "a file"); },
         "cannot create the data folder", true},
        {"viewer.key is a folder",
         [](const auto& dir) { std::filesystem::create_directories(dir / "viewer.key"); },
         "cannot read viewer.key", true},
        {"viewer.key is not protected for this user",
         [](const auto& dir) {
             std::filesystem::create_directories(dir);
             write_text(dir / "viewer.key", "not a protected blob at all");
         },
         "cannot unprotect viewer.key", true},
        {"host-pins.txt is a folder",
         [](const auto& dir) { std::filesystem::create_directories(dir / "host-pins.txt"); },
         "cannot read host-pins.txt", true},
        {"host-pins.txt is not UTF-8",
         [](const auto& dir) {
             std::filesystem::create_directories(dir);
             write_text(dir / "host-pins.txt", "1234567890 \xff\xfe\n");
         },
         "host-pins.txt is not UTF-8", false},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto appdata = root_ / ("case-" + std::to_string(number++));
        std::filesystem::create_directories(appdata);
        testing::set_env("APPDATA", appdata);
        const auto dir = appdata / "Kestrum";
        c.prepare(dir);

        const Outcome outcome = run_with_recorded_report();
        EXPECT_EQ(outcome.result, 1);
        ASSERT_EQ(outcome.reports.size(), 1u);
        const std::string& text = outcome.reports.front();
        const std::string expected = "cannot open the key store in " + utf8(dir) + ": " + c.says;
        if (c.with_reason) {
            ASSERT_GT(text.size(), expected.size() + 2) << text;
            EXPECT_EQ(text.substr(0, expected.size() + 2), expected + ": ");
            EXPECT_TRUE(ends_in_words(text)) << text;
        } else {
            EXPECT_EQ(text, expected);
        }
        EXPECT_EQ(FindWindowW(kWindowClassName, nullptr), nullptr);
    }
}

// With a store that opens, a window class that cannot be registered is reported too, instead of
// a process left running without a window.
TEST_F(StartUp, AWindowClassThatCannotBeRegisteredIsReported) {
    WNDCLASSEXW taken{};
    taken.cbSize = sizeof(taken);
    taken.lpfnWndProc = DefWindowProcW;
    taken.hInstance = GetModuleHandleW(nullptr);
    taken.lpszClassName = kWindowClassName;
    ASSERT_NE(RegisterClassExW(&taken), 0);

    const Outcome outcome = run_with_recorded_report();
    UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));

    EXPECT_EQ(outcome.result, 1);
    ASSERT_EQ(outcome.reports.size(), 1u);
    const std::string& text = outcome.reports.front();
    const std::string expected = "cannot register the window class: ";
    ASSERT_GT(text.size(), expected.size()) << text;
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_TRUE(ends_in_words(text)) << text;
    EXPECT_EQ(FindWindowW(kWindowClassName, nullptr), nullptr);
}

// Standard error for the test's time; put back when it goes.
class ErrorOutput {
  public:
    explicit ErrorOutput(HANDLE handle) : saved_(GetStdHandle(STD_ERROR_HANDLE)) {
        SetStdHandle(STD_ERROR_HANDLE, handle);
    }
    ErrorOutput(const ErrorOutput&) = delete;
    ErrorOutput& operator=(const ErrorOutput&) = delete;
    ~ErrorOutput() { SetStdHandle(STD_ERROR_HANDLE, saved_); }

  private:
    HANDLE saved_;
};

struct ShownBox {
    bool found = false;
    std::wstring caption;
    std::wstring text;
    HWND owner = nullptr;
};

BOOL CALLBACK find_visible_window(HWND window, LPARAM into) {
    if (IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(into) = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK collect_static_text(HWND child, LPARAM into) {
    std::array<wchar_t, 16> class_name{};
    GetClassNameW(child, class_name.data(), static_cast<int>(class_name.size()));
    std::array<wchar_t, 512> text{};
    const int length = GetWindowTextW(child, text.data(), static_cast<int>(text.size()));
    if (_wcsicmp(class_name.data(), L"Static") == 0 && length > 0) {
        reinterpret_cast<std::wstring*>(into)->assign(text.data(),
                                                      static_cast<std::size_t>(length));
    }
    return TRUE;
}

// Watches this thread, while it reports, for a box: reads the first one that shows and closes
// it. After a bounded wait it ends the thread's modal loop instead, so that no box can hold the
// test.
class BoxCloser {
  public:
    BoxCloser() : reporting_thread_(GetCurrentThreadId()), closer_([this] { watch(); }) {}
    BoxCloser(const BoxCloser&) = delete;
    BoxCloser& operator=(const BoxCloser&) = delete;
    ~BoxCloser() { finish(); }

    // Once the report has returned.
    const ShownBox& finish() {
        reported_ = true;
        if (closer_.joinable()) {
            closer_.join();
        }
        return shown_;
    }

  private:
    void watch() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!reported_) {
            if (std::chrono::steady_clock::now() > give_up) {
                PostThreadMessageW(reporting_thread_, WM_QUIT, 0, 0);
                return;
            }
            HWND box = nullptr;
            EnumThreadWindows(reporting_thread_, find_visible_window,
                              reinterpret_cast<LPARAM>(&box));
            if (box != nullptr) {
                shown_.found = true;
                shown_.owner = GetWindow(box, GW_OWNER);
                std::array<wchar_t, 64> caption{};
                GetWindowTextW(box, caption.data(), static_cast<int>(caption.size()));
                shown_.caption = caption.data();
                EnumChildWindows(box, collect_static_text, reinterpret_cast<LPARAM>(&shown_.text));
                PostMessageW(box, WM_COMMAND, IDOK, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    DWORD reporting_thread_;
    std::atomic<bool> reported_{false};
    ShownBox shown_;
    std::thread closer_;
};

constexpr char kReportText[] = "cannot read viewer.key: Zo\xc3\xab's folder is locked";

TEST(StartUpReport, GoesToStandardErrorWhenThereIsOne) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 4096));
    {
        ErrorOutput redirected(write_end);
        BoxCloser closer;
        report_start_up_failure(kReportText);
        EXPECT_FALSE(closer.finish().found);
    }
    CloseHandle(write_end);
    std::string received;
    std::array<char, 512> buffer{};
    DWORD got = 0;
    while (ReadFile(read_end, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
           got > 0) {
        received.append(buffer.data(), got);
    }
    CloseHandle(read_end);
    EXPECT_EQ(received, std::string("kestrum-viewer: ") + kReportText + "\n");
}

// A person who started the viewer without a console or redirected output sees a box owned by
// no window, with the text as it was, letters beyond ASCII included.
TEST(StartUpReport, WithoutStandardErrorIsShownInABox) {
    ErrorOutput none(nullptr);
    BoxCloser closer;
    report_start_up_failure(kReportText);
    const ShownBox& shown = closer.finish();
    ASSERT_TRUE(shown.found);
    EXPECT_EQ(shown.caption, L"Kestrum");
    EXPECT_EQ(shown.owner, nullptr);
    EXPECT_EQ(shown.text, L"cannot read viewer.key: Zo\u00EB's folder is locked");
}

}  // namespace
}  // namespace kestrum::viewer
