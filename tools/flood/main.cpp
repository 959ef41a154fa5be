// kestrum-flood: floods a relay on loopback from several source addresses (127.0.0.x) and
// reports what other clients still get. Every flood ends by itself after its duration.
//
//   kestrum-flood silent  TCP_PORT [SECONDS]   idle connections from 26 addresses, reopened
//                                              as they close; viewers and probes from others
//   kestrum-flood hosts   TCP_PORT             idle registered hosts from 26 addresses
//   kestrum-flood garbage TCP_PORT [SECONDS]   connections sending garbage, with a pair
//                                              exchanging Data meanwhile
//   kestrum-flood udp     TCP_PORT UDP_PORT RATE [SECONDS]
//                                              random-token datagrams at RATE a second while
//                                              a pairing's media goes through
//   kestrum-flood guess TCP_PORT HOST_ID PASSWORD [SECONDS]
//                                              a wrong password every 1.5 s from one
//                                              address, the owner 15 times from another
//   kestrum-flood directory DIR COUNT          COUNT registrations in a host directory: the
//                                              p99 of one, the time to open it, memory

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "flood/client.hpp"
#include "protocol/relay.hpp"
#include "relay/host_directory.hpp"

namespace {

using namespace kestrum;
using namespace kestrum::tools::flood;
using protocol::Bytes;

struct Tally {
    int viewers_in = 0;
    int viewers = 0;
    std::vector<double> probes;
    int probes_lost = 0;
    void print() const {
        std::vector<double> sorted = probes;
        std::sort(sorted.begin(), sorted.end());
        std::printf("viewers from other addresses paired: %d of %d\n", viewers_in, viewers);
        std::printf("probes answered: %zu of %zu", sorted.size(), sorted.size() + probes_lost);
        if (!sorted.empty()) {
            std::printf(", median %.1f ms, max %.1f ms", sorted[sorted.size() / 2], sorted.back());
        }
        std::printf("\n");
    }
};

// Viewers and probes from addresses outside the flood, once every `period`, for `seconds`.
Tally observe(std::uint16_t port, std::uint64_t host_id, Client& host, int seconds) {
    Tally tally;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    int n = 0;
    while (Clock::now() < end) {
        ++tally.viewers;
        if (viewer_pairs(source(200 + n % 20), port, host_id, host)) {
            ++tally.viewers_in;
            leave_and_await_pair_end(host);
        }
        if (auto took = probe(source(230 + n % 20), port)) {
            tally.probes.push_back(*took);
        } else {
            ++tally.probes_lost;
        }
        ++n;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    return tally;
}

int silent(std::uint16_t port, int seconds) {
    const auto identity = protocol::Identity::generate();
    Client host(source(1), port, 5000);
    auto host_id = register_host(host, identity);
    if (!host_id) {
        std::cerr << "the host could not register\n";
        return 1;
    }
    std::atomic<bool> running{true};
    std::atomic<long> opened{0};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 4; ++t) {
        flooders.emplace_back([&, t] {
            std::vector<std::unique_ptr<Client>> held;
            int n = t;
            while (running) {
                // 1000 connections from 26 addresses, a closed one opened again.
                std::erase_if(held, [](const std::unique_ptr<Client>& c) {
                    pollfd p{c->fd(), POLLIN, 0};
                    return !c->ok() || ::poll(&p, 1, 0) > 0;
                });
                while (held.size() < 250 && running) {
                    held.push_back(std::make_unique<Client>(source(2 + n++ % 26), port));
                    ++opened;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Tally tally = observe(port, *host_id, host, seconds);
    running = false;
    for (auto& t : flooders) {
        t.join();
    }
    std::printf("flood: %ld connections opened from 26 addresses in %d s\n", opened.load(),
                seconds + 1);
    tally.print();
    return 0;
}

int hosts(std::uint16_t port) {
    Client owner(source(1), port, 5000);
    auto owner_id = register_host(owner, protocol::Identity::generate());
    if (!owner_id) {
        std::cerr << "the host could not register\n";
        return 1;
    }
    std::vector<std::unique_ptr<Client>> held;
    int registered = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        auto host = std::make_unique<Client>(source(2 + i % 26), port, 2000);
        if (register_host(*host, protocol::Identity::generate())) {
            ++registered;
            held.push_back(std::move(host));
        }
    }
    std::printf("flood: 1000 registrations from 26 addresses in %.1f s, %d accepted\n",
                ms_since(start) / 1000, registered);
    Tally tally = observe(port, *owner_id, owner, 5);
    tally.print();
    return 0;
}

int garbage(std::uint16_t port, int seconds) {
    Client host(source(1), port, 5000);
    Client viewer(source(200), port, 5000);
    if (!pair_up(host, viewer)) {
        return 1;
    }

    std::atomic<bool> running{true};
    std::atomic<long> sent{0};
    std::thread flooder([&] {
        const Bytes junk{0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4};
        int n = 0;
        while (running) {
            Client c(source(2 + n++ % 26), port, 100);
            c.send_raw(junk);
            ++sent;
        }
    });
    // The pair exchanges 100 Data messages a second, each answered.
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    int round_trips = 0;
    std::vector<double> times;
    while (Clock::now() < end) {
        const auto start = Clock::now();
        viewer.send(protocol::Data{Bytes(200, 1)});
        auto got = host.receive();
        host.send(protocol::Data{Bytes(200, 2)});
        auto back = viewer.receive();
        if (got && back) {
            ++round_trips;
            times.push_back(ms_since(start));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto probe_time = probe(source(240), port);
    running = false;
    flooder.join();
    std::sort(times.begin(), times.end());
    std::printf("flood: %ld garbage connections in %d s\n", sent.load(), seconds);
    std::printf("pair: %d round trips (%.0f a second)", round_trips,
                round_trips / static_cast<double>(seconds));
    if (!times.empty()) {
        std::printf(", median %.2f ms, max %.1f ms", times[times.size() / 2], times.back());
    }
    std::printf("\nprobe after the flood: %s\n",
                probe_time ? (std::to_string(*probe_time) + " ms").c_str() : "no answer");
    return 0;
}

int udp(std::uint16_t port, std::uint16_t udp_port, long rate, int seconds) {
    Client host(source(1), port, 5000);
    Client viewer(source(200), port, 5000);
    auto paired = pair_up(host, viewer);
    if (!paired) {
        return 1;
    }
    const auto token = paired->token;
    const auto relay_udp = loopback("127.0.0.1", udp_port);
    auto udp_socket = [](const std::string& from) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto local = loopback(from, 0);
        bind_or_exit(fd, local, from);
        int big = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        return fd;
    };
    const int viewer_udp = udp_socket(source(200));
    const int host_udp = udp_socket(source(1));
    const int flood_udp = udp_socket(source(3));
    auto registration = *protocol::encode_udp_datagram(token, {});
    ::sendto(viewer_udp, registration.data(), registration.size(), 0,
             reinterpret_cast<const sockaddr*>(&relay_udp), sizeof relay_udp);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::atomic<bool> running{true};
    std::atomic<long> flooded{0};
    std::thread flooder([&] {
        std::mt19937_64 random(7);
        std::array<std::uint8_t, 200> junk{};
        const auto start = Clock::now();
        while (running) {
            const long due = static_cast<long>(ms_since(start) * rate / 1000);
            while (flooded < due) {
                for (std::size_t i = 0; i < 16; ++i) {
                    junk[i] = static_cast<std::uint8_t>(random());
                }
                ::sendto(flood_udp, junk.data(), junk.size(), 0,
                         reinterpret_cast<const sockaddr*>(&relay_udp), sizeof relay_udp);
                ++flooded;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // 30 frames a second, 20 datagrams of 1100 bytes each: a frame counts when all arrive.
    constexpr int kFps = 30;
    constexpr int kPieces = 20;
    std::atomic<long> frames_sent{0};
    std::thread sender([&] {
        Bytes payload(1100, 0);
        auto next = Clock::now();
        while (running) {
            const long frame = frames_sent;
            for (int piece = 0; piece < kPieces; ++piece) {
                std::memcpy(payload.data(), &frame, sizeof frame);
                payload[8] = static_cast<std::uint8_t>(piece);
                auto datagram = *protocol::encode_udp_datagram(token, payload);
                ::sendto(host_udp, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&relay_udp), sizeof relay_udp);
            }
            ++frames_sent;
            next += std::chrono::milliseconds(1000 / kFps);
            std::this_thread::sleep_until(next);
        }
    });
    std::vector<int> pieces_of(kFps * (seconds + 2) + 64, 0);
    timeval limit{0, 200000};
    ::setsockopt(viewer_udp, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::array<std::uint8_t, 2048> buffer;
    while (Clock::now() < end) {
        const ssize_t n = ::recv(viewer_udp, buffer.data(), buffer.size(), 0);
        if (n >= 9) {
            long frame = 0;
            std::memcpy(&frame, buffer.data(), sizeof frame);
            if (frame >= 0 && frame < static_cast<long>(pieces_of.size())) {
                ++pieces_of[frame];
            }
        }
    }
    running = false;
    flooder.join();
    sender.join();
    const long complete = std::count(pieces_of.begin(), pieces_of.end(), kPieces);
    std::printf("flood: %ld random-token datagrams in %d s (%.0f a second)\n", flooded.load(),
                seconds, flooded.load() / static_cast<double>(seconds));
    std::printf("media: %ld of %ld frames complete, %.1f fps of %d\n", complete, frames_sent.load(),
                complete / static_cast<double>(seconds), kFps);
    ::close(viewer_udp);
    ::close(host_udp);
    ::close(flood_udp);
    return 0;
}

// A guesser at one wrong password every 1.5 s from one address; the owner tries every
// `seconds` / 15 from another, retrying while the host is busy with the guesser.
int guess(std::uint16_t port, std::uint64_t host_id, const std::string& password, int seconds) {
    std::atomic<bool> running{true};
    std::atomic<int> guesses{0};
    std::thread guesser([&] {
        while (running) {
            (void)try_password(source(50), port, host_id, "not the password at all");
            ++guesses;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
    });
    int owner_in = 0;
    const int rounds = 15;
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 / rounds));
        Attempt outcome = Attempt::Busy;
        for (int i = 0; i < 50 && outcome == Attempt::Busy; ++i) {
            outcome = try_password(source(60), port, host_id, password);
            if (outcome == Attempt::Busy) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        owner_in += outcome == Attempt::Accepted ? 1 : 0;
    }
    running = false;
    guesser.join();
    std::printf("guesser: %d wrong passwords from another address in %d s\n", guesses.load(),
                seconds);
    std::printf("owner: accepted %d of %d\n", owner_in, rounds);
    return 0;
}

long resident_kib() {
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (status && std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) {
            break;
        }
    }
    if (status) {
        std::fclose(status);
    }
    return kib;
}

int directory(const std::string& dir, long count) {
    std::vector<double> times;
    {
        auto opened = tools::relay::open_host_directory(dir);
        if (!opened) {
            std::cerr << opened.error() << "\n";
            return 1;
        }
        auto& hosts = *opened;
        std::mt19937_64 random(11);
        times.reserve(count);
        for (long i = 0; i < count; ++i) {
            protocol::PublicKey key;
            for (auto& byte : key) {
                byte = static_cast<std::uint8_t>(random());
            }
            const auto start = Clock::now();
            auto registered = hosts->register_key(key, tools::relay::HostDirectory::Clock::now());
            times.push_back(ms_since(start));
            if (!registered) {
                std::cerr << registered.error() << "\n";
                return 1;
            }
        }
    }
    std::sort(times.begin(), times.end());
    const auto start = Clock::now();
    auto reopened = tools::relay::open_host_directory(dir);
    const double open_ms = ms_since(start);
    auto size = (*reopened)->size();
    const auto lookup_start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        (void)(*reopened)->key_of(1000000000 + i * 7919);
    }
    const double lookup_us = ms_since(lookup_start);
    std::printf("%ld registrations: median %.3f ms, p99 %.3f ms, max %.1f ms\n", count,
                times[times.size() / 2], times[times.size() * 99 / 100], times.back());
    std::printf("open with %zu hosts: %.1f ms; a lookup %.1f us; resident %ld KiB\n",
                size ? *size : 0, open_ms, lookup_us, resident_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto number = [&](std::size_t i, long fallback) {
        return i < args.size() ? std::stol(args[i]) : fallback;
    };
    if (args.size() >= 2 && args[0] == "silent") {
        return silent(static_cast<std::uint16_t>(number(1, 7070)), static_cast<int>(number(2, 10)));
    }
    if (args.size() >= 2 && args[0] == "hosts") {
        return hosts(static_cast<std::uint16_t>(number(1, 7070)));
    }
    if (args.size() >= 2 && args[0] == "garbage") {
        return garbage(static_cast<std::uint16_t>(number(1, 7070)),
                       static_cast<int>(number(2, 10)));
    }
    if (args.size() >= 4 && args[0] == "udp") {
        return udp(static_cast<std::uint16_t>(number(1, 7070)),
                   static_cast<std::uint16_t>(number(2, 7071)), number(3, 90000),
                   static_cast<int>(number(4, 10)));
    }
    if (args.size() >= 4 && args[0] == "guess") {
        return guess(static_cast<std::uint16_t>(number(1, 7070)),
                     static_cast<std::uint64_t>(std::stoull(args[2])), args[3],
                     static_cast<int>(number(4, 150)));
    }
    if (args.size() >= 3 && args[0] == "directory") {
        return directory(args[1], number(2, 100000));
    }
    std::fprintf(stderr,
                 "usage: kestrum-flood silent|garbage TCP_PORT [SECONDS]\n"
                 "       kestrum-flood hosts TCP_PORT\n"
                 "       kestrum-flood udp TCP_PORT UDP_PORT RATE [SECONDS]\n"
                 "       kestrum-flood guess TCP_PORT HOST_ID PASSWORD [SECONDS]\n"
                 "       kestrum-flood directory DIR COUNT\n");
    return 2;
}
