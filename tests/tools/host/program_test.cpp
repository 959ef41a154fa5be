// The kestrum-host program itself: what it prints, where the password shows, and how it stops.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "password.hpp"
#include "session_harness.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kestrum::tools::testing {
namespace {

// Runs the real host program as a child process. Its standard output arrives through a pipe, so a
// test can wait for a line, and its log goes to a file, which can be read at any time and cannot
// block the child the way a full, unread pipe would.
class HostProcess {
  public:
    HostProcess(const TestRelay& relay, const std::filesystem::path& data,
                std::optional<std::string> password, std::vector<std::string> extra = {}) {
        stderr_path_ = data / "stderr.txt";
        std::vector<std::string> args = {KESTRUM_HOST_PROGRAM,
                                         "--relay",
                                         "127.0.0.1:" + std::to_string(relay.tcp().port()),
                                         "--relay-udp",
                                         "127.0.0.1:" + std::to_string(relay.udp().port()),
                                         "--data",
                                         (data / "host").string(),
                                         "--size",
                                         "320x240"};
        // Extra arguments come after the standard ones, so a test can give --size or --relay once
        // more.
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            // Variables of the host's own that happen to be set on the machine are left out, so
            // that only the password given by the test reaches the child.
            if (!std::string_view(*entry).starts_with("KESTRUM_")) {
                env.emplace_back(*entry);
            }
        }
        if (password) {
            env.push_back("KESTRUM_HOST_PASSWORD=" + *password);
        }

        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // Truncating matters when a second host runs on the same data folder: its log must not
        // begin with the text of the first.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The arrays point into args and env, so neither may change before the spawn.
        auto argv = pointers(args);
        auto envp = pointers(env);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's write end has to be closed by now; while it stayed open, reading would
        // never reach the end of the output after the child exits. From here on the stream owns
        // the read end.
        stdout_ = ::fdopen(out[0], "r");
    }

    ~HostProcess() {
        // Kills and reaps a child that the test did not stop itself. The check matters because
        // kill() with a pid of -1 signals all processes the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_) {
            std::fclose(stdout_);
        }
    }

    // Waits for a line and returns it without its newline, or nothing at the end of the output. A
    // line of more than 255 bytes would come back in pieces.
    std::optional<std::string> read_line() {
        char line[256];
        if (!std::fgets(line, sizeof line, stdout_)) {
            return std::nullopt;
        }
        std::string text(line);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

    // Sends the signal and waits for the exit status.
    int interrupt() {
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The child has been reaped and its pid may be reused, so the destructor must not signal
        // it. For the same reason interrupt() may be called only once.
        pid_ = -1;
        // Death by a signal gives -1, so a host that did not handle SIGINT cannot be taken for a
        // clean exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Reads until the output ends, so it would block while the host still runs; call it after
    // interrupt().
    std::string rest_of_stdout() {
        std::string text;
        while (auto line = read_line()) {
            text += *line + "\n";
        }
        return text;
    }

    std::string stderr_text() const {
        std::ifstream in(stderr_path_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  private:
    // Takes the strings by non-const reference because posix_spawn wants char*. The null pointer
    // at the end marks the end of the array.
    static std::vector<char*> pointers(std::vector<std::string>& strings) {
        std::vector<char*> out;
        for (auto& s : strings) {
            out.push_back(s.data());
        }
        out.push_back(nullptr);
        return out;
    }

    pid_t pid_ = -1;
    std::FILE* stdout_ = nullptr;
    std::filesystem::path stderr_path_;
};

// Drops the grouping spaces: "123 456 7890" becomes 1234567890. stoull throws if the line has no
// digits.
std::uint64_t id_of(const std::string& line) {
    std::string digits;
    std::copy_if(line.begin(), line.end(), std::back_inserter(digits), ::isdigit);
    return std::stoull(digits);
}

TEST(HostProgram, PrintsItsIdAndRandomPasswordServesAViewerAndStopsOnInterrupt) {
    TestRelay relay;
    TempFolder data;
    HostProcess host(relay, data.path(), std::nullopt);

    const auto id_line = host.read_line();
    ASSERT_TRUE(id_line.has_value()) << host.stderr_text();
    EXPECT_TRUE(std::regex_match(*id_line, std::regex(R"([1-9]\d\d \d\d\d \d\d\d\d)"))) << *id_line;
    const auto password_line = host.read_line();
    ASSERT_TRUE(password_line.has_value());
    const std::string prefix = "Password: ";
    ASSERT_TRUE(password_line->starts_with(prefix)) << *password_line;
    const std::string password = password_line->substr(prefix.size());
    EXPECT_EQ(password.size(), 10u);
    EXPECT_EQ(password.find_first_not_of(kPasswordAlphabet), std::string::npos);

    TestViewer viewer(relay);
    ASSERT_TRUE(viewer.connect(id_of(*id_line)).has_value());
    auto answer = viewer.open_session(password);
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    ASSERT_TRUE(std::holds_alternative<protocol::Accept>(**answer));
    viewer.start_receiving();
    // Waits for five pictures that decode to the requested width, so the session is shown to carry
    // video and not merely to open.
    ASSERT_TRUE(viewer.run_until([&] {
        return std::count_if(viewer.frames().begin(), viewer.frames().end(),
                             [](auto& f) { return f.decoded_width == 320; }) >= 5;
    }));

    // interrupt() returns after the process has ended, so the Bye that the viewer then looks for
    // must have been sent on the way out.
    EXPECT_EQ(host.interrupt(), 0);
    EXPECT_TRUE(viewer.run_until([&] {
        const auto& control = viewer.control();
        return std::any_of(control.begin(), control.end(),
                           [](auto& m) { return std::holds_alternative<protocol::Bye>(m); });
    }));
    // The password is shown once, on standard output, and never in the log.
    EXPECT_EQ(host.stderr_text().find(password), std::string::npos);
}

TEST(HostProgram, PasswordFromTheEnvironmentIsNeverPrintedAndTheIdIsResumed) {
    TestRelay relay;
    TempFolder data;
    const std::string secret = "environment secret 42";
    std::uint64_t first_id = 0;
    {
        // The inner scope ends the first host before the second opens the same folder. What the
        // second knows of the id can then only come from the data folder and the relay.
        HostProcess host(relay, data.path(), secret);
        const auto id_line = host.read_line();
        ASSERT_TRUE(id_line.has_value()) << host.stderr_text();
        first_id = id_of(*id_line);
        EXPECT_EQ(host.interrupt(), 0);
        // The id line was already read, so an empty rest proves that no password line followed it.
        EXPECT_EQ(host.rest_of_stdout(), "");
        EXPECT_EQ(host.stderr_text().find(secret), std::string::npos);
    }
    HostProcess again(relay, data.path(), secret);
    const auto id_line = again.read_line();
    ASSERT_TRUE(id_line.has_value()) << again.stderr_text();
    EXPECT_EQ(id_of(*id_line), first_id);

    TestViewer viewer(relay);
    ASSERT_TRUE(viewer.connect(first_id).has_value());
    auto answer = viewer.open_session(secret);
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_TRUE(std::holds_alternative<protocol::Accept>(**answer));
}

TEST(HostProgram, RefusesBadSettingsBeforeConnecting) {
    TestRelay relay;
    TempFolder data;
    const auto no_certificate = (data.path() / "no-certificate.pem").string();
    { std::ofstream(no_certificate) << "not a certificate\n"; }
    auto remote_relay_trusting = [](const std::string& file) {
        return std::vector<std::string>{"--relay", "192.0.2.1:7070", "--tls-ca",
                                        file,      "--tls-name",     "relay.test"};
    };
    const struct {
        std::optional<std::string> password;
        std::vector<std::string> extra;
    } cases[] = {
        {"short", {}},
        {std::nullopt, {"--size", "333x240"}},
        {std::nullopt, {"--relay", "192.0.2.1:7070"}},  // not loopback and no TLS settings
        {std::nullopt, {"--password", "typed-on-the-command-line"}},
        // Trusted certificates that cannot be had: retrying would not help.
        {std::nullopt, remote_relay_trusting((data.path() / "missing.pem").string())},
        {std::nullopt, remote_relay_trusting(no_certificate)},
    };
    for (const auto& c : cases) {
        HostProcess host(relay, data.path(), c.password, c.extra);
        // No line means the output ended before an id was printed. It also means the host was
        // already exiting, so the signal sent next comes too late to change its status of 2.
        EXPECT_FALSE(host.read_line().has_value());
        EXPECT_EQ(host.interrupt(), 2) << host.stderr_text();
        // Only one case passes this text, but the check is harmless for the rest.
        EXPECT_EQ(host.stderr_text().find("typed-on-the-command-line"), std::string::npos);
    }
}

}  // namespace
}  // namespace kestrum::tools::testing
