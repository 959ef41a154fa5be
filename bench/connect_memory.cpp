// Resident memory of kestrum-connect in a steady session: a relay and a host on loopback
// streaming 1280x720 at 30 pictures per second, the viewer's memory read from /proc after ten
// seconds of pictures. The programs are taken from beside this one (KESTRUM_BIN_DIR overrides).

#include <benchmark/benchmark.h>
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSteadyTime = 10s;
constexpr auto kStartLimit = 15s;

fs::path program_dir() {
    if (const char* dir = std::getenv("KESTRUM_BIN_DIR")) {
        return dir;
    }
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// A child with its standard output on a pipe, killed when the object goes.
class Child {
  public:
    Child(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env,
          const fs::path& log) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        args.insert(args.begin(), program.string());
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view inherited(*entry);
            if (!inherited.starts_with("KESTRUM_") && !inherited.starts_with("APPDATA=") &&
                !inherited.starts_with("XDG_DATA_HOME=")) {
                env.emplace_back(inherited);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const int errors = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
        out_ = out[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }

    std::optional<std::string> read_line(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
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
std::optional<double> status_kilobytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            return std::strtod(line.c_str() + field.size() + 1, nullptr);
        }
    }
    return std::nullopt;
}

std::string field(const std::string& line, const std::string& name) {
    const auto start = line.find(name) + name.size();
    return line.substr(start, line.find(' ', start) - start);
}

void BM_ConnectSteadyMemory(benchmark::State& state) {
    const auto bin = program_dir();
    char pattern[] = "/tmp/kestrum-connect-memory-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path dir = pattern;
    const std::string password = "memory benchmark";

    for (auto _ : state) {
        Child relay(
            bin / "kestrum-relay",
            {"--listen", "127.0.0.1:0", "--udp", "127.0.0.1:0", "--data", (dir / "relay").string()},
            {}, dir / "relay.log");
        auto ready = relay.read_line(kStartLimit);
        if (!ready || ready->find("tcp=") == std::string::npos) {
            state.SkipWithError("the relay did not start");
            break;
        }
        const auto tcp = field(*ready, "tcp=");
        const auto udp = field(*ready, "udp=");
        Child host(bin / "kestrum-host",
                   {"--relay", tcp, "--relay-udp", udp, "--data", (dir / "host").string(), "--size",
                    "1280x720", "--fps", "30"},
                   {"KESTRUM_HOST_PASSWORD=" + password}, dir / "host.log");
        auto host_id = host.read_line(kStartLimit);
        if (!host_id) {
            state.SkipWithError("the host did not come online");
            break;
        }
        Child viewer(bin / "kestrum-connect", {*host_id, "--json"},
                     {"KESTRUM_RELAY=" + tcp, "KESTRUM_RELAY_UDP=" + udp,
                      "KESTRUM_PASSWORD=" + password, "XDG_DATA_HOME=" + (dir / "viewer").string()},
                     dir / "connect.log");

        // Ten seconds of pictures from the first statistics line that shows some.
        std::optional<Clock::time_point> pictures_since;
        // What the viewer reports while steady; a 30 fps host should read 30 on every line.
        double fps_sum = 0;
        double fps_lines = 0;
        double fps_highest = 0;
        const auto give_up = Clock::now() + kStartLimit + kSteadyTime;
        while (Clock::now() < give_up &&
               (!pictures_since || Clock::now() - *pictures_since < kSteadyTime)) {
            auto line = viewer.read_line(2s);
            if (!line) {
                continue;
            }
            unsigned seen_fps = 0;
            if (std::sscanf(line->c_str(), "{\"fps\":%u", &seen_fps) != 1) {
                continue;
            }
            if (pictures_since) {
                fps_sum += seen_fps;
                fps_lines += 1;
                fps_highest = std::max(fps_highest, double(seen_fps));
            } else if (seen_fps > 0) {
                pictures_since = Clock::now();
            }
        }
        if (!pictures_since) {
            state.SkipWithError("no pictures arrived");
            break;
        }
        const auto rss = status_kilobytes(viewer.pid(), "VmRSS");
        const auto peak = status_kilobytes(viewer.pid(), "VmHWM");
        if (!rss || !peak) {
            state.SkipWithError("the viewer's memory could not be read");
            break;
        }
        state.counters["rss_MB"] = *rss / 1024.0;
        state.counters["peak_rss_MB"] = *peak / 1024.0;
        state.counters["fps_mean"] = fps_lines > 0 ? fps_sum / fps_lines : 0;
        state.counters["fps_highest"] = fps_highest;
        viewer.interrupt();
        host.interrupt();
        relay.interrupt();
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

BENCHMARK(BM_ConnectSteadyMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
