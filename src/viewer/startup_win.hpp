// The Windows viewer from its data folder to the end of its window. What ends it before the
// window's message loop runs is told to the person who started it rather than left unsaid.
#pragma once

#include <windows.h>

#include <functional>
#include <string_view>

namespace kestrum::viewer {

// Tells of the failure that ends the viewer (UTF-8 text, e.g. "cannot read viewer.key: Access
// denied"). The program's is report_start_up_failure; the tests record the text instead, since a
// message box waits for someone to close it.
using FailureReport = std::function<void(std::string_view text)>;

// The text on standard error when the viewer has one that takes it (its output was redirected,
// as scripts do), otherwise in a message box owned by no window with "Kestrum" as its caption.
void report_start_up_failure(std::string_view text);

// Opens the data folder and the key store, then runs the main window until it closes and the
// session has said Bye: 0. When anything before the message loop fails, `report` is told why
// and the result is 1.
int run_viewer(HINSTANCE instance, const FailureReport& report);

}  // namespace kestrum::viewer
