/*
 * Starts a program with fork and execve, its standard streams tied to pipes and a file, and lets a
 * test read its output, signal it and wait for it under a time limit. The constructor prepares
 * everything before the fork; afterwards read_line() fills a buffer from the output pipe, and
 * wait() collects the exit status once. pid_ is positive while there is a child to signal or
 * collect. Temporary folders, a free port and whole-file reading are the other helpers.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace kestrum::tools::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Settings on the developer's machine must not reach the programs under test. KESTRUM_RELAY=x is
// dropped, PATH=x is kept.
bool inherited(std::string_view entry) {
    const auto name = entry.substr(0, entry.find('='));
    return !name.starts_with("KESTRUM_") && name != "APPDATA" && name != "XDG_DATA_HOME";
}

std::vector<std::string> child_environment(const ProcessSpec& launch) {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos && inherited(text)) {
            values[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
        }
    }
    // Applied after the inherited variables, so a test's own value wins, even for a name that was
    // filtered out above.
    for (const auto& [name, value] : launch.environment) {
        if (value) {
            values[name] = *value;
        } else {
            values.erase(name);
        }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : values) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

void fail_with_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

TempDir::TempDir() {
    auto pattern =
        (std::filesystem::temp_directory_path() / "kestrum-connect-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail_with_errno("mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all reports a failed removal there instead of throwing a
    // filesystem_error out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Process::Process(const ProcessSpec& launch, const std::filesystem::path& stderr_file)
    : stderr_file_(stderr_file) {
    int out[2];
    int in[2];
    // Close-on-exec keeps the pipe ends themselves out of the new program, while the copies dup2
    // makes as 0, 1 and 2 stay open. If the child kept in[1], its standard input would never end.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
        fail_with_errno("pipe");
    }
    const int errors = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errors < 0) {
        fail_with_errno("open stderr file");
    }
    // The strings must stay alive and unchanged until execve, because envp and argv hold pointers
    // into them. Both lists end in a null pointer, as execve requires.
    auto environment = child_environment(launch);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // The program is its own first argument. execve does not search PATH, so it has to be a path.
    std::vector<std::string> args{launch.program};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        fail_with_errno("fork");
    }
    if (pid_ == 0) {
        const int input = launch.input ? in[0] : ::open("/dev/null", O_RDONLY);
        ::dup2(input, 0);
        ::dup2(out[1], 1);
        ::dup2(errors, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    ::close(errors);
    stdout_fd_ = out[0];
    if (launch.input) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that is gone already must not end the test
        // Small enough for the pipe's buffer, so this never waits for the child.
        const auto written = ::write(in[1], launch.input->data(), launch.input->size());
        (void)written;
    }
    ::close(in[1]);
}

Process::~Process() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_fd_);
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Looked at before the end flag and the time, so lines that are already buffered are
        // returned even after the output ended or with a limit of zero.
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (stdout_ended_) {
            return std::nullopt;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd ready{stdout_fd_, POLLIN, 0};
        // Nothing arrived or the call was interrupted; going round again checks the deadline.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[4096];
        const auto n = ::read(stdout_fd_, chunk, sizeof chunk);
        if (n <= 0) {
            stdout_ended_ = true;
        } else {
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }
}

std::vector<std::string> Process::read_lines_to_end(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<std::string> lines;
    // One deadline covers all the lines: each call gets the time that is left, never less than
    // zero.
    while (auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
               std::max(deadline - Clock::now(), Clock::duration::zero())))) {
        lines.push_back(*line);
    }
    return lines;
}

void Process::signal(int number) {
    if (pid_ > 0) {
        ::kill(pid_, number);
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        throw std::logic_error("waited twice");
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The process id may be reused from here on, so signal() and the destructor must no
            // longer act on it.
            pid_ = -1;
            // A program killed by SIGKILL, signal 9, gives 128 + 9 = 137, as a shell would report
            // it.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Read afresh from the file each time, so it can be called while the program is still writing.
std::string Process::errors() const {
    return read_file(stderr_file_);
}

std::uint16_t unused_tcp_port() {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes on return, which leaves the
    // port without a listener.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace kestrum::tools::testing
