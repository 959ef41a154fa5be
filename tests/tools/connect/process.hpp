#pragma once

// Programs run by the tests: their own environment, standard input from a string, standard
// output read line by line with a time limit, standard error kept in a file. Every wait is
// bounded, and a process still running when its object goes is killed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::tools::testing {

using namespace std::chrono_literals;

// A fresh folder under the temporary folder, removed with everything in it afterwards.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct ProcessSpec {
    std::string program;
    std::vector<std::string> args;
    // Set (a value) or removed (none) on top of this process's environment, from which every
    // KESTRUM_ variable and the data-folder variables have been taken out.
    std::map<std::string, std::optional<std::string>> environment = {};
    std::optional<std::string> input = {};  // standard input; /dev/null when none
};

class Process {
  public:
    Process(const ProcessSpec& launch, const std::filesystem::path& stderr_file);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // The next line of standard output without its line feed; none at its end or when none
    // arrives within `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Every line of standard output until it ends (or `limit` passes).
    std::vector<std::string> read_lines_to_end(std::chrono::milliseconds limit);

    void signal(int number);
    // The exit status, 128 + the signal for a process killed by one; none when it is still
    // running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);

    std::string errors() const;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string buffered_;
    bool stdout_ended_ = false;
    std::filesystem::path stderr_file_;
};

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t unused_tcp_port();

std::string read_file(const std::filesystem::path& path);

}  // namespace kestrum::tools::testing
