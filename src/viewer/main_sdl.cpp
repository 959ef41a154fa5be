// kestrum-viewer for Linux: one SDL window, one session at a time.

#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "common/version.hpp"
#include "viewer/launch.hpp"
#include "viewer/settings.hpp"
#include "viewer/shared.hpp"
#include "viewer/store.hpp"
#include "viewer/window_sdl.hpp"

namespace {

using namespace kestrum::viewer;

int usage(std::FILE* out) {
    std::fputs(
        "usage: kestrum-viewer [--version]\n"
        "Opens the viewer's window: type a host's ID and password and press CONNECT.\n"
        "The data folder is $APPDATA/Kestrum, else $XDG_DATA_HOME/Kestrum or\n"
        "~/.local/share/Kestrum; a variable that is empty or not an absolute path counts\n"
        "as unset. KESTRUM_RELAY, KESTRUM_RELAY_UDP, KESTRUM_TLS_CA and KESTRUM_TLS_NAME\n"
        "choose the relay.\n",
        out);
    return out == stdout ? 0 : 2;
}

int run_viewer() {
    const auto dir = data_dir();
    if (!dir) {
        std::fprintf(stderr, "kestrum-viewer: %s\n", store_error_text(dir.error()).c_str());
        return 1;
    }
    auto store = open_store(*dir);
    if (!store) {
        std::fprintf(stderr, "kestrum-viewer: %s\n",
                     store_open_failure_text(*dir, store.error()).c_str());
        return 1;
    }
    auto libraries = SdlLibraries::start();
    if (!libraries) {
        std::fprintf(stderr, "kestrum-viewer: %s\n", libraries.error().c_str());
        return 1;
    }

    auto session_threads = std::make_shared<SessionThreads>();
    PumpSettings settings;
    settings.relay = relay_settings_from_environment();
    settings.decoding_thread = std::make_shared<asio::thread_pool>(1);
    auto window =
        SdlViewerWindow::create(std::move(*store), make_frame_slot(), make_status(),
                                session_launcher(settings, session_threads), kDefaultFontFile);
    if (!window) {
        std::fprintf(stderr, "kestrum-viewer: %s\n", window.error().c_str());
        return 1;
    }
    (*window)->run();

    // The window goes at once; the process stays the moment the pump needs for its Bye. The
    // rest of the UI state stays: dropping the input queue's sender would end the session
    // without the Bye.
    (*window)->close_window();
    if ((*window)->stop_flag()) {
        wait_for_bye(*session_threads);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string_view arg = argv[1];
        if (arg == "--version" && argc == 2) {
            std::printf("kestrum-viewer %.*s\n", static_cast<int>(kestrum::kVersion.size()),
                        kestrum::kVersion.data());
            return 0;
        }
        return usage(arg == "--help" && argc == 2 ? stdout : stderr);
    }
    return run_viewer();
}
