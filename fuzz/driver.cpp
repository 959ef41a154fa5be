// Runs one fuzz target without libFuzzer: the target's seeds, then any files named on the
// command line, then a fixed number of inputs made from a fixed seed by mixing random bytes,
// truncations, bit flips and splices of the seeds. The same arguments always give the same
// inputs, so a failure seen once is seen again.
//
//   fuzz_<name> [--runs N] [--seed S] [--max-size B] [file...]
//
// When an input crashes the target or breaks one of its checks, the input is written to
// crash-<name>.bin in the current folder (and shown in hex when short), and can be replayed
// by naming that file.

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "fuzz.hpp"

// Weak, so the program also links without a sanitizer runtime; the address is then null and main
// tests it before the call.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using kestrum::fuzz::Input;

// The input being run, or null between runs. It points at the caller's object, not at a copy, so
// that object has to outlive the run.
const Input* current = nullptr;
std::string crash_file = "crash-fuzz.bin";

// Only async-signal-safe calls: this also runs from a signal handler.
void save_current() {
    // One failure can arrive here twice, through the sanitizer callback and through a signal; only
    // the first arrival writes.
    static bool saved = false;
    if (current == nullptr || saved) {
        return;
    }
    saved = true;
    int fd = ::open(crash_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        // An empty input still leaves a crash file, of zero length.
        if (!current->empty()) {
            (void)!::write(fd, current->data(), current->size());
        }
        ::close(fd);
    }
    static const char digits[] = "0123456789abcdef";
    // Has to hold the longest line: 15 characters of prefix, 2 * 256 hex digits and a newline make
    // 528 of the 576 bytes. Raising the 256 limit below means raising it here too.
    char line[2 * 256 + 64];
    std::size_t n = 0;
    const char prefix[] = "failing input: ";
    std::memcpy(line, prefix, sizeof prefix - 1);
    n = sizeof prefix - 1;
    if (current->size() <= 256) {
        for (std::uint8_t byte : *current) {
            line[n++] = digits[byte >> 4];
            line[n++] = digits[byte & 15];
        }
    } else {
        const char big[] = "(longer than 256 bytes)";
        std::memcpy(line + n, big, sizeof big - 1);
        n += sizeof big - 1;
    }
    line[n++] = '\n';
    (void)!::write(2, line, n);
    const char where[] = "written to ";
    (void)!::write(2, where, sizeof where - 1);
    (void)!::write(2, crash_file.c_str(), crash_file.size());
    (void)!::write(2, "\n", 1);
}

// Saves the input, then puts the default action back and raises the signal again, so the process
// still ends by that signal. Without the reset the raise would lead back into this handler.
void on_signal(int signal) {
    save_current();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void run(const Input& input) {
    current = &input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    // Cleared so that a crash outside the target is not blamed on an input that had already
    // passed.
    current = nullptr;
}

bool read_whole(const std::string& path, Input& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

class Mutator {
  public:
    Mutator(std::uint64_t seed, std::vector<Input> seeds, std::size_t max_size)
        : random_(seed), seeds_(std::move(seeds)), max_size_(max_size) {}

    // One time in eight, or whenever there are no seeds, returns random bytes of length 0 to
    // max_size_. Otherwise it copies a seed and applies one to four mutations on top of each
    // other.
    Input next() {
        if (seeds_.empty() || pick(8) == 0) {
            return random_bytes(pick(max_size_ + 1));
        }
        Input input = seeds_[pick(seeds_.size())];
        const std::size_t steps = 1 + pick(4);
        for (std::size_t i = 0; i < steps; ++i) {
            mutate(input);
        }
        // Cut only after the last step, since inserting, splicing and repeating all grow the input
        // and a seed may itself be over the limit.
        if (input.size() > max_size_) {
            input.resize(max_size_);
        }
        return input;
    }

  private:
    // Draws from 0 to bound - 1. A bound of 0 gives 0 without a draw, as bound - 1 would wrap
    // around. Each draw advances random_, so adding, dropping or reordering calls changes the
    // later inputs for the same seed.
    std::size_t pick(std::size_t bound) {
        return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(pick(256)); }

    Input random_bytes(std::size_t size) {
        Input out(size);
        for (auto& b : out) {
            b = byte();
        }
        return out;
    }

    // A value a length or count field is likely to be tested against.
    std::uint8_t interesting() {
        static constexpr std::uint8_t values[] = {0x00, 0x01, 0x02, 0x7f, 0x80, 0xfe, 0xff, 0x10};
        return values[pick(std::size(values))];
    }

    void mutate(Input& input) {
        switch (pick(7)) {
            case 0:  // truncate
                input.resize(pick(input.size() + 1));
                break;
            case 1:  // flip bits
                // One to three flips of a single bit each; the same bit can come up twice and be
                // restored.
                for (std::size_t n = 1 + pick(3); n > 0 && !input.empty(); --n) {
                    input[pick(input.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                }
                break;
            case 2:  // overwrite a byte
                if (!input.empty()) {
                    input[pick(input.size())] = pick(2) ? byte() : interesting();
                }
                break;
            case 3: {  // insert random bytes
                Input extra = random_bytes(1 + pick(16));
                // The + 1 lets the bytes also land after the last one, which makes this work on an
                // empty input.
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                             extra.begin(), extra.end());
                break;
            }
            case 4: {  // erase a run
                if (input.empty()) {
                    break;
                }
                std::size_t at = pick(input.size());
                // Bounded by what is left after at: with 10 bytes and at = 7, count is 1 to 3, so
                // the run never passes the end.
                std::size_t count = 1 + pick(std::min<std::size_t>(16, input.size() - at));
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                            input.begin() + static_cast<std::ptrdiff_t>(at + count));
                break;
            }
            case 5: {  // splice with another seed
                // Needs at least one seed, which next() ensures by not mutating when seeds_ is
                // empty. The pick may be the seed the input came from. Keeping 3 bytes and taking
                // a 9-byte seed from offset 4 gives 3 + 5 = 8 bytes.
                const Input& other = seeds_[pick(seeds_.size())];
                std::size_t keep = pick(input.size() + 1);
                std::size_t from = pick(other.size() + 1);
                input.resize(keep);
                input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from),
                             other.end());
                break;
            }
            default: {  // repeat a run
                if (input.empty()) {
                    break;
                }
                std::size_t at = pick(input.size());
                std::size_t count = 1 + pick(std::min<std::size_t>(64, input.size() - at));
                // Copied out first because a vector must not be given a range of its own elements
                // to insert.
                Input copy(input.begin() + static_cast<std::ptrdiff_t>(at),
                           input.begin() + static_cast<std::ptrdiff_t>(at + count));
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                             copy.begin(), copy.end());
                break;
            }
        }
    }

    std::mt19937_64 random_;
    std::vector<Input> seeds_;
    std::size_t max_size_;
};

// Keeps what follows the last slash: "out/fuzz_cursor" gives "fuzz_cursor", and so the crash file
// "crash-fuzz_cursor.bin".
std::string target_name(const char* argv0) {
    std::string_view path(argv0);
    auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = target_name(argv[0]);
    // Set before the handlers are installed, so save_current only ever reads the finished string.
    crash_file = "crash-" + name + ".bin";

    std::size_t runs = 20000;
    std::uint64_t seed = 1;
    std::size_t max_size = 4096;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        // An option given last, with no value after it, fails this test and ends in the usage
        // message below.
        if ((arg == "--runs" || arg == "--seed" || arg == "--max-size") && i + 1 < argc) {
            const auto value = std::stoull(argv[++i]);
            if (arg == "--runs") {
                runs = value;
            } else if (arg == "--seed") {
                seed = value;
            } else {
                max_size = value;
            }
        } else if (arg.starts_with("--")) {
            std::cerr << "usage: " << name << " [--runs N] [--seed S] [--max-size B] [file...]\n";
            return 2;
        } else {
            files.emplace_back(arg);
        }
    }

    // A sanitizer can end the process without raising any of the signals below, so it gets its own
    // hook.
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(save_current);
    }
    std::signal(SIGABRT, on_signal);
    std::signal(SIGSEGV, on_signal);
    std::signal(SIGFPE, on_signal);

    std::vector<Input> seeds = kestrum::fuzz::seeds();
    std::size_t count = 0;
    // Seeds and named files run whole: --runs and --max-size apply only to the generated inputs.
    for (const Input& input : seeds) {
        run(input);
        ++count;
    }
    for (const std::string& path : files) {
        Input input;
        if (!read_whole(path, input)) {
            std::cerr << name << ": cannot read " << path << "\n";
            return 2;
        }
        run(input);
        ++count;
    }
    // Takes the seeds over, so the loop that runs them unchanged has to come before this line.
    Mutator mutator(seed, std::move(seeds), max_size);
    for (std::size_t i = 0; i < runs; ++i) {
        Input input = mutator.next();
        run(input);
        ++count;
    }
    // Reached only when every input passed, since a failed check aborts the process.
    std::cout << name << ": " << count << " inputs, no failure\n";
    return 0;
}
