// The password typed on a terminal: asked for, never echoed, and the terminal's echo back on
// however the program ends.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "process.hpp"

namespace kestrum::tools::testing {
namespace {

using Clock = std::chrono::steady_clock;

// kestrum-connect on a new pseudo-terminal, with a relay address where nothing listens.
class OnTerminal {
  public:
    // Both strings are built before the fork and stay alive in the child until execl, which
    // matters because putenv keeps the pointer it is given and makes no copy.
    explicit OnTerminal(const std::filesystem::path& data) {
        const std::string relay = "KESTRUM_RELAY=127.0.0.1:" + std::to_string(unused_tcp_port());
        const std::string folder = "XDG_DATA_HOME=" + data.string();
        pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
        // Only the child gets 0 here. It drops any inherited password so that the program has to
        // ask for one, and exits with 127 if the program cannot be started.
        if (pid_ == 0) {
            ::unsetenv("KESTRUM_PASSWORD");
            ::unsetenv("APPDATA");
            ::putenv(const_cast<char*>(relay.c_str()));
            ::putenv(const_cast<char*>(folder.c_str()));
            ::execl(KESTRUM_CONNECT_PROGRAM, "kestrum-connect", "7935509711", nullptr);
            ::_exit(127);
        }
    }
    ~OnTerminal() {
        // wait() sets pid_ to -1 once the child is reaped, so a process id that may already belong
        // to another process is never killed here.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(terminal_);
    }

    // Reads what the program writes until `text` has appeared or `limit` passes.
    bool read_until(std::string_view text, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        // The search covers everything read since the start, so text split over two reads is
        // found, and text that came earlier returns at once. Each poll lasts at most 50 ms, which
        // keeps the deadline in force while the program is silent.
        while (seen_.find(text) == std::string::npos && Clock::now() < deadline) {
            pollfd ready{terminal_, POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0) {
                char chunk[512];
                const auto n = ::read(terminal_, chunk, sizeof chunk);
                // On Linux the read fails once the program has closed its side of the terminal, so
                // this is the normal end of output.
                if (n <= 0) {
                    break;
                }
                seen_.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return seen_.find(text) != std::string::npos;
    }

    void type(std::string_view text) {
        ASSERT_EQ(::write(terminal_, text.data(), text.size()), text.size());
    }

    // Both ends of a Linux pseudo-terminal share one set of settings, so asking our end shows what
    // the program set, even after it has exited.
    bool echoes() const {
        termios settings{};
        return ::tcgetattr(terminal_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }

    // Polls without blocking, and gives nothing if the program is still running at the limit; the
    // destructor then kills it.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // Follows the shell convention: death by SIGINT, signal 2, gives 130.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    const std::string& seen() const { return seen_; }

  private:
    int terminal_ = -1;
    pid_t pid_ = -1;
    std::string seen_;
};

TEST(TerminalPassword, IsTypedWithoutEcho) {
    // Declared before the program and so destroyed after it: the process is gone before its data
    // folder goes.
    TempDir dir;
    OnTerminal program(dir.path());
    ASSERT_TRUE(program.read_until("Password: ", 10s)) << program.seen();
    EXPECT_FALSE(program.echoes());
    program.type("typed secret\n");
    // Accepted by the form's checks, so the session goes on to the (absent) relay.
    EXPECT_TRUE(program.read_until("Relay connection failed", 20s)) << program.seen();
    EXPECT_EQ(program.wait(10s), 1);
    // An echoing terminal would send the typed bytes back to our end and into seen(), just as if
    // the program had printed them.
    EXPECT_EQ(program.seen().find("typed secret"), std::string::npos) << program.seen();
    EXPECT_TRUE(program.echoes());
}

TEST(TerminalPassword, InterruptAtThePromptGivesTheEchoBack) {
    TempDir dir;
    OnTerminal program(dir.path());
    ASSERT_TRUE(program.read_until("Password: ", 10s)) << program.seen();
    ASSERT_FALSE(program.echoes());
    // The terminal itself turns this byte into SIGINT for the program in the foreground, so the
    // test covers the signal path and not a character read as part of the password.
    program.type("\x03");  // Ctrl-C
    EXPECT_EQ(program.wait(10s), 128 + SIGINT);
    EXPECT_TRUE(program.echoes());
}

}  // namespace
}  // namespace kestrum::tools::testing
