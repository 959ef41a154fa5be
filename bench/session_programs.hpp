// The programs of a whole session for the end-to-end benchmarks: a relay, a kestrum-host and
// kestrum-connect --json on loopback, taken from beside the benchmark (KESTRUM_BIN_DIR
// overrides). A run lasts KESTRUM_BENCH_SECONDS seconds of pictures (default 10).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrum::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Applies to each wait separately: the relay and the host may each take this long.
constexpr auto kStartLimit = 15s;

// The variable wins when set; otherwise the link to the running executable gives its folder,
// whatever the working directory is.
inline fs::path program_dir() {
    if (const char* dir = std::getenv("KESTRUM_BIN_DIR")) {
        return dir;
    }
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// A child with its standard output on a pipe, killed when the object goes.
class Child {
  public:
    // If the pipe cannot be made, pid_ and out_ stay -1. Then read_line gives nothing once its
    // limit has passed, since poll ignores a negative descriptor, and interrupt and the destructor
    // do nothing.
    Child(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env,
          const fs::path& log) {
        int out[2];
        // Close-on-exec keeps these ends out of other children. The copies dup2 makes do not carry
        // the flag, so the child's own standard output survives execve.
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        args.insert(args.begin(), program.string());
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // The caller's entries stay first and the inherited ones follow, without any KESTRUM_
        // setting or data folder. The user's own configuration thus cannot steer the programs, and
        // even KESTRUM_BENCH_SECONDS does not reach them.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view inherited(*entry);
            if (!inherited.starts_with("KESTRUM_") && !inherited.starts_with("APPDATA=") &&
                !inherited.starts_with("XDG_DATA_HOME=")) {
                env.emplace_back(inherited);
            }
        }
        // Pointers are taken only now that env has stopped growing, because growth can move the
        // strings they point into.
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const int errors = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The argument and environment arrays are built before the fork, so the child only makes
        // plain system calls until execve. If execve fails it exits with 127, and the parent sees
        // the end of the pipe.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(::open("/dev/null", O_RDONLY), 0);
            ::dup2(out[1], 1);
            ::dup2(errors, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(errors);
        // Only the read end stays open here. With the parent's write end closed, the read reports
        // the end of output once the child's side is closed too.
        out_ = out[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // After a successful interrupt pid_ is -1, so a process number that may have been reused
        // is never signalled. The wait collects the killed child so that it does not remain a
        // zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }

    // Returns the next line without its newline, or nothing on timeout, end of output or error.
    // Text after the newline stays in buffer_: one read of "a\nb\n" serves two calls. An
    // unfinished line is kept but not returned.
    std::optional<std::string> read_line(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            // Looked at before the clock, so a line already buffered is returned even when the
            // limit is zero.
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[1024];
            const auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Asks the program to end and waits a little for it.
    void interrupt() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGINT);
        // 300 tries 10 ms apart make about 3 seconds. A program still running after that keeps its
        // pid_, and the destructor kills it.
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// A "VmRSS:   1234 kB" style field of /proc/<pid>/status, in kilobytes.
inline std::optional<double> status_kilobytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The colon is part of the match, so a longer field name with the same beginning is not
        // taken. strtod then skips the blanks and stops at the unit.
        if (line.starts_with(field + ":")) {
            return std::strtod(line.c_str() + field.size() + 1, nullptr);
        }
    }
    return std::nullopt;
}

inline std::string field(const std::string& line, const std::string& name) {
    const auto start = line.find(name) + name.size();
    return line.substr(start, line.find(' ', start) - start);
}

// A relay, a host started with `host_args` and a viewer connected to it, in a temporary folder
// of their own; everything is stopped when the object goes. `error` says what did not start.
class LoopbackSession {
  public:
    // Each program needs what the one before it printed, so the order is fixed. A failure sets
    // error and returns with the later programs empty, so callers must check error before using
    // viewer. The viewer is only launched here; nothing waits for its output.
    explicit LoopbackSession(const std::vector<std::string>& host_args) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/kestrum-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            error = "no temporary folder";
            return;
        }
        // Set only once the folder exists, so the destructor removes nothing but a folder made
        // here.
        dir_ = pattern;
        const auto bin = program_dir();
        const std::string password = "benchmark password";
        // Port 0 lets the system choose free ports, so runs do not collide; the ready line tells
        // which ones were chosen.
        relay_.emplace(bin / "kestrum-relay",
                       std::vector<std::string>{"--listen", "127.0.0.1:0", "--udp", "127.0.0.1:0",
                                                "--data", (dir_ / "relay").string()},
                       std::vector<std::string>{}, dir_ / "relay.log");
        auto ready = relay_->read_line(kStartLimit);
        if (!ready || ready->find("tcp=") == std::string::npos) {
            error = "the relay did not start";
            return;
        }
        const auto tcp = field(*ready, "tcp=");
        const auto udp = field(*ready, "udp=");
        std::vector<std::string> args = {"--relay", tcp,      "--relay-udp",
                                         udp,       "--data", (dir_ / "host").string()};
        args.insert(args.end(), host_args.begin(), host_args.end());
        host_.emplace(bin / "kestrum-host", args,
                      std::vector<std::string>{"KESTRUM_HOST_PASSWORD=" + password},
                      dir_ / "host.log");
        // The host's whole first line is taken as its ID and becomes the viewer's first argument.
        auto host_id = host_->read_line(kStartLimit);
        if (!host_id) {
            error = "the host did not come online";
            return;
        }
        viewer.emplace(bin / "kestrum-connect", std::vector<std::string>{*host_id, "--json"},
                       std::vector<std::string>{"KESTRUM_RELAY=" + tcp, "KESTRUM_RELAY_UDP=" + udp,
                                                "KESTRUM_PASSWORD=" + password,
                                                "XDG_DATA_HOME=" + (dir_ / "viewer").string()},
                       dir_ / "connect.log");
    }
    LoopbackSession(const LoopbackSession&) = delete;
    LoopbackSession& operator=(const LoopbackSession&) = delete;
    ~LoopbackSession() {
        // Stopped in the reverse of the starting order, so the relay is still there while the
        // others end. Each may take about 3 seconds.
        for (auto* child : {viewer ? &*viewer : nullptr, host_ ? &*host_ : nullptr,
                            relay_ ? &*relay_ : nullptr}) {
            if (child != nullptr) {
                child->interrupt();
            }
        }
        // Resetting kills whatever ignored the interrupt, so no program still writes to the folder
        // when it is removed.
        viewer.reset();
        host_.reset();
        relay_.reset();
        if (!dir_.empty()) {
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
        }
    }

    // The host's log so far.
    std::string host_log() const {
        std::ifstream log(dir_ / "host.log");
        return {std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    }

    std::optional<Child> viewer;
    std::string error;

  private:
    fs::path dir_;
    std::optional<Child> relay_;
    std::optional<Child> host_;
};

// A number after "\"name\":" in a JSON line of kestrum-connect.
inline std::optional<double> json_number(const std::string& line, const std::string& name) {
    const auto at = line.find("\"" + name + "\":");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // The 3 covers the two quotes and the colon. In {"fps":59.9} the match is at 1, and 1 + 3 + 3
    // = 7 is where the number begins.
    return std::strtod(line.c_str() + at + name.size() + 3, nullptr);
}

std::chrono::seconds steady_time();

// The viewer's statistics lines for steady_time() seconds from the first that shows pictures;
// empty when no pictures came within kStartLimit.
inline std::vector<std::string> steady_lines(Child& viewer) {
    std::vector<std::string> lines;
    std::optional<Clock::time_point> pictures_since;
    // With the default of 10 seconds this is 15 + 10 = 25 seconds, so pictures that start just
    // inside the limit still get their full measuring time.
    const auto give_up = Clock::now() + kStartLimit + steady_time();
    while (Clock::now() < give_up &&
           (!pictures_since || Clock::now() - *pictures_since < steady_time())) {
        auto line = viewer.read_line(2s);
        if (!line || !line->starts_with("{\"fps\":")) {
            continue;
        }
        // Once pictures have been seen, every statistics line is kept, even one with 0 fps, so
        // stalls stay in the result. The line that starts the clock is not returned.
        if (pictures_since) {
            lines.push_back(*line);
        } else if (json_number(*line, "fps").value_or(0) > 0) {
            pictures_since = Clock::now();
        }
    }
    return lines;
}

inline std::chrono::seconds steady_time() {
    if (const char* text = std::getenv("KESTRUM_BENCH_SECONDS")) {
        const long seconds = std::strtol(text, nullptr, 10);
        // Accepts 1 to 3599. Text that is no number reads as 0 and, like 3600, falls back to the
        // default, while "20s" reads as 20.
        if (seconds > 0 && seconds < 3600) {
            return std::chrono::seconds(seconds);
        }
    }
    return std::chrono::seconds(10);
}

}  // namespace kestrum::bench
