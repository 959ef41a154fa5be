/*
 * Runs the relay as a separate process and checks what its caller sees: a single ready line on
 * stdout, log and errors on stderr, and the exit status. RelayProcess starts the program with both
 * streams on pipes. A test reads the ready line to learn the port, signals or waits for the
 * process, and only then reads the streams to their end, because those reads block until the
 * child's ends are closed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "relay_harness.hpp"

namespace kestrum::tools::relay::testing {
namespace {

// The program with its stdout and stderr on pipes.
class RelayProcess {
  public:
    explicit RelayProcess(std::vector<std::string> args) {
        int out[2];
        int err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        // The child puts the write ends in place of its stdout and stderr. If execv fails, _exit
        // leaves with 127 without running the test program's exit handlers, and the status matches
        // none that the tests expect.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            // The entries point into program and args, which live until execv replaces the
            // process. The list has to end with a null pointer.
            std::vector<char*> argv;
            std::string program = KESTRUM_RELAY_PROGRAM;
            argv.push_back(program.data());
            for (auto& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent's copies of the write ends are closed by now; with them open, reading would
        // never reach the end of the file.
        stdout_ = ::fdopen(out[0], "r");
        stderr_fd_ = err[0];
    }

    ~RelayProcess() {
        // Still set when a failed assertion ended the test before wait, so that no relay is left
        // running.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::fclose(stdout_);
        ::close(stderr_fd_);
    }

    std::string read_line() {
        char line[512];
        // Gives an empty string at the end of the file, and keeps the newline of a line it has
        // read.
        return std::fgets(line, sizeof line, stdout_) ? line : "";
    }

    std::string read_rest_of_stdout() {
        std::string rest;
        for (int c; (c = std::fgetc(stdout_)) != EOF;) {
            rest += static_cast<char>(c);
        }
        return rest;
    }

    std::string read_stderr() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(stderr_fd_, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    int signal_and_wait(int signal) {
        ::kill(pid_, signal);
        return wait();
    }

    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The process has been collected, so its number may be given to another one. The
        // destructor must not kill that. The status returned is the raw one, to be read with
        // WIFEXITED and WEXITSTATUS.
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    FILE* stdout_ = nullptr;
    int stderr_fd_ = -1;
};

asio::ip::tcp::endpoint tcp_from_ready_line(const std::string& line) {
    auto start = line.find("tcp=") + 4;
    auto end = line.find(' ', start);
    return *parse_endpoint<asio::ip::tcp::endpoint>(line.substr(start, end - start));
}

TEST(RelayProgram, ServesUntilSignalledAndExitsCleanly) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        RelayProcess relay({"--listen", "127.0.0.1:0", "--udp", "127.0.0.1:0", "--data",
                            (dir.path() / "data").string()});
        // Blocks until the relay listens, so the host below cannot connect too early.
        std::string ready = relay.read_line();
        ASSERT_TRUE(ready.starts_with("kestrum-relay ready tcp=127.0.0.1:")) << ready;

        std::uint64_t host_id = 0;
        {
            HostClient host(tcp_from_ready_line(ready));
            host_id = host.registered_id();
        }
        int status = relay.signal_and_wait(signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(relay.read_rest_of_stdout(), "");  // the ready line was all
        auto log = relay.read_stderr();
        EXPECT_NE(log.find("register host=" + std::to_string(host_id)), std::string::npos) << log;
        EXPECT_NE(log.find("stopped"), std::string::npos) << log;
    }
}

TEST(RelayProgram, BadStartsEndWithAnErrorStatus) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    std::filesystem::create_directories(dir.path() / "broken");
    std::ofstream(dir.path() / "broken" / "hosts.txt") << "nonsense\n";
    // Arguments that make no sense together or do not parse end with 2; a start that fails on the
    // files it was given ends with 1.
    const Case cases[] = {
        {{"--listen", "somewhere"}, 2},
        {{"--tls-key", "key.pem", "--data", dir.path().string()}, 2},
        {{"--listen", "127.0.0.1:0", "--udp", "127.0.0.1:0", "--data",
          (dir.path() / "broken").string()},
         1},
        {{"--listen", "127.0.0.1:0", "--udp", "127.0.0.1:0", "--tls-cert", "/nonexistent.pem",
          "--tls-key", "/nonexistent.pem", "--data", dir.path().string()},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RelayProcess relay(c.args);
        int status = relay.wait();
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(relay.read_rest_of_stdout(), "");
        EXPECT_NE(relay.read_stderr(), "");
    }
}

}  // namespace
}  // namespace kestrum::tools::relay::testing
