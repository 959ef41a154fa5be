#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace kestrum::tools {

// Failed password proofs, counted per viewer source address. A source may fail a few times
// freely; after that each failure makes it wait twice as long as the last before it is heard
// again. Other sources are not affected, so a guesser cannot lock the owner out. A success
// forgets the source, and so does an hour without failures.
class GuessDelays {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        int free_failures = 5;
        Clock::duration first_delay = std::chrono::seconds(2);
        Clock::duration longest_delay = std::chrono::minutes(10);
        Clock::duration memory = std::chrono::hours(1);
        std::size_t sources = 4096;  // the oldest are forgotten beyond this many
    };

    GuessDelays() : GuessDelays(Limits{}) {}
    explicit GuessDelays(Limits limits) : limits_(limits) {}

    void record_failure(const std::string& source, Clock::time_point now) {
        forget_old(now);
        Entry& entry = entries_[source];
        if (now - entry.last_failure >= limits_.memory) {
            entry = Entry{};
        }
        entry.last_failure = now;
        ++entry.failures;
        const int over = entry.failures - limits_.free_failures;
        if (over >= 0) {
            auto delay = limits_.first_delay;
            for (int i = 0; i < over && delay < limits_.longest_delay; ++i) {
                delay *= 2;
            }
            entry.blocked_until = now + std::min(delay, limits_.longest_delay);
        }
    }

    void record_success(const std::string& source) { entries_.erase(source); }

    // How long the source must still wait; zero when it may try now.
    Clock::duration wait_for(const std::string& source, Clock::time_point now) const {
        auto it = entries_.find(source);
        if (it == entries_.end() || it->second.blocked_until <= now) {
            return Clock::duration::zero();
        }
        return it->second.blocked_until - now;
    }

  private:
    struct Entry {
        int failures = 0;
        Clock::time_point last_failure{};
        Clock::time_point blocked_until{};
    };

    void forget_old(Clock::time_point now) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            const bool stale =
                now - it->second.last_failure >= limits_.memory && it->second.blocked_until <= now;
            it = stale ? entries_.erase(it) : std::next(it);
        }
        while (entries_.size() >= limits_.sources) {
            auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
                return a.second.last_failure < b.second.last_failure;
            });
            entries_.erase(oldest);
        }
    }

    Limits limits_;
    std::map<std::string, Entry> entries_;
};

}  // namespace kestrum::tools
