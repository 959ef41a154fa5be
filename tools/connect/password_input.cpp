/*
 * Finds the password in the first source that applies: the environment, the terminal, or a line of
 * standard input. The terminal read runs inside a scope object that turns echo off before the
 * prompt and puts it back afterwards. That object and the signal handler share the saved settings
 * and the descriptor through file-level variables, so only one such scope may exist at a time.
 */
#include "password_input.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace kestrum::tools {
namespace {

void strip_line_end(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
}

// An empty line gives an empty string, while end of input before the first byte gives nothing. A
// last line without a newline still counts, and "abc\r\n" comes back as "abc".
std::optional<std::string> read_line(std::FILE* from) {
    std::string line;
    int c;
    while ((c = std::fgetc(from)) != EOF && c != '\n') {
        line.push_back(static_cast<char>(c));
    }
    if (c == EOF && line.empty()) {
        return std::nullopt;
    }
    strip_line_end(line);
    return line;
}

// While echo is off, an interrupt would otherwise leave the terminal silent after the process
// has gone; the handler puts the saved settings back and lets the signal take its usual course.
volatile std::sig_atomic_t quiet_terminal = -1;
termios saved_terminal{};

extern "C" void restore_echo_and_reraise(int signal) {
    if (quiet_terminal >= 0) {
        tcsetattr(quiet_terminal, TCSANOW, &saved_terminal);
    }
    // The signal is blocked while its handler runs, so the raised one is delivered on return and
    // then ends the process by the default action.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Restores the terminal's echo however the read ends.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        // When the settings cannot be read, active_ stays false and the destructor leaves terminal
        // and handlers alone.
        if (tcgetattr(fd_, &saved_terminal) != 0) {
            return;
        }
        struct sigaction on_interrupt {};
        on_interrupt.sa_handler = restore_echo_and_reraise;
        sigemptyset(&on_interrupt.sa_mask);
        for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
            sigaction(kInterrupts[i], &on_interrupt, &previous_[i]);
        }
        // Set after the settings are saved and before echo goes off, so the handler never restores
        // settings that were not read.
        quiet_terminal = fd_;
        termios quiet = saved_terminal;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        if (!active_) {
            restore_handlers();
        }
    }
    ~EchoOff() {
        if (active_) {
            // Echo returns before the old handlers do, so an interrupt in between still finds the
            // restoring handler.
            tcsetattr(fd_, TCSAFLUSH, &saved_terminal);
            restore_handlers();
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    void restore_handlers() {
        quiet_terminal = -1;
        for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
            sigaction(kInterrupts[i], &previous_[i], nullptr);
        }
    }

    int fd_;
    struct sigaction previous_[std::size(kInterrupts)]{};
    bool active_ = false;
};

std::optional<std::string> read_from_terminal() {
    std::FILE* terminal = std::fopen("/dev/tty", "r+");
    if (terminal == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> password;
    {
        // Echo goes off before the prompt appears, so nothing typed after it is ever shown.
        EchoOff quiet(fileno(terminal));
        std::fputs("Password: ", terminal);
        // The prompt has no newline to push it out, and a stdio stream must be flushed between
        // writing and reading.
        std::fflush(terminal);
        password = read_line(terminal);
    }
    std::fputs("\n", terminal);
    std::fclose(terminal);
    return password;
}

}  // namespace

std::optional<std::string> read_password() {
    if (const char* value = std::getenv("KESTRUM_PASSWORD")) {
        return std::string(value);
    }
    if (isatty(STDIN_FILENO)) {
        return read_from_terminal();
    }
    return read_line(stdin);
}

}  // namespace kestrum::tools
