// The four sources the running session waits on: the tick, the input queue, the relay queue
// and the datagram queue, and the fair choice among them.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "desk/viewer_session.hpp"
#include "protocol/buf.hpp"
#include "viewer/input_queue.hpp"

namespace kestrum::viewer {

using Clock = std::chrono::steady_clock;

// A bounded queue of byte vectors from a receiving task to the pump, on the pump's thread. The
// producer waits while it is full and ends with asio::error::eof (closing the channel would
// drop what is still queued); the pump closes it when it stops listening, which makes the
// producer's next send fail.
using ByteQueue = asio::experimental::channel<void(std::error_code, protocol::Bytes)>;
// The same for datagrams, each with the viewer's monotonic milliseconds when it was read
// (common::monotonic_ms), which the session core needs for the queue delay.
using DatagramQueue =
    asio::experimental::channel<void(std::error_code, protocol::Bytes, std::uint32_t)>;

// Wakes a waiting pump when the tick timer fires; at most one wake-up is ever pending. (Its
// item is a dummy: Asio 1.22 cannot make a channel of void(error_code) alone.)
using TickAlarm = asio::experimental::channel<void(std::error_code, bool)>;

// Datagrams read but not yet handled. The receiving task times each datagram as it reads it, and
// it stops reading while the queue is full: what waits in the socket then is timed late and reads
// as a queue on the way from the host. So the queue holds a good second of a 1080p60 stream at
// 16 Mbit/s (about 1400 datagrams a second), which a decoder that falls behind for a while
// (Media Foundation under Wine) does not fill. The receiving task reads at most
// kDatagramBatch at a time.
inline constexpr std::size_t kDatagramQueueCapacity = 2048;
inline constexpr std::size_t kDatagramBatch = 64;
inline constexpr std::size_t kRelayQueueCapacity = 32;

// Datagram buffers the pump hands back once a datagram is handled, for the receiving task to
// fill again, so that a datagram costs no allocation. Both ends are on the pump's thread; it
// keeps at most as many as the datagram queue holds.
class DatagramBuffers {
  public:
    // An empty buffer, with the room of one handed back where there is one.
    protocol::Bytes take();
    void give_back(protocol::Bytes buffer);

  private:
    std::vector<protocol::Bytes> free_;
};

// Hands out one event at a time. Each pass tests the sources from a randomly chosen one onwards,
// so a source that is always ready cannot starve the others, and takes an item only from the
// source whose event it hands out. When none is ready it waits on all four at once; an item
// that arrives in the same turn as the winner is kept and handed out in a later pass. A
// finished datagram queue is not reported: it has nothing more to give, and the wait on it
// simply never ends. Tick and relay payload events carry the clock reading of `now_ms` taken
// as they are handed out; datagram events the arrival time their queue brought.
class SessionEvents {
  public:
    SessionEvents(asio::any_io_executor executor, InputListener input,
                  std::shared_ptr<ByteQueue> relay, std::shared_ptr<DatagramQueue> datagrams,
                  Clock::duration tick_period = desk::kTickPeriod);
    SessionEvents(const SessionEvents&) = delete;
    SessionEvents& operator=(const SessionEvents&) = delete;
    // Closes the relay and datagram queues, so that both receiving tasks end.
    ~SessionEvents();

    asio::awaitable<desk::SessionEvent> next();

    // Input already queued, without waiting: an Input or InputClosed event, or nothing.
    std::optional<desk::SessionEvent> take_input();

    // When the next tick is due; the first is due as soon as the events exist.
    Clock::time_point next_tick_due() const { return next_tick_; }

    // How often next() has had to wait: lets tests see that an idle session sleeps.
    std::uint64_t waits() const { return waits_; }

  private:
    enum Source : std::size_t { kTick, kInput, kRelay, kDatagrams, kSources };

    std::optional<desk::SessionEvent> take(std::size_t source);
    std::optional<desk::SessionEvent> take_tick();
    // Sets the timer for the next tick; it stays set across waits, so a wait costs no timer
    // call.
    void arm_tick();
    asio::awaitable<void> wait_for_any();

    std::optional<desk::SessionEvent> input_event(std::error_code error, InputEvent event);
    std::optional<desk::SessionEvent> relay_event(std::error_code error, protocol::Bytes bytes);
    std::optional<desk::SessionEvent> datagram_event(std::error_code error, protocol::Bytes bytes,
                                                     std::uint32_t arrival_ms);

    InputListener input_;
    std::shared_ptr<ByteQueue> relay_;
    std::shared_ptr<DatagramQueue> datagrams_;
    asio::steady_timer timer_;
    std::shared_ptr<TickAlarm> tick_alarm_;
    Clock::duration tick_period_;
    Clock::time_point next_tick_;
    // Items a wait took besides the winner's, at most one per source, handed out first.
    std::array<std::optional<desk::SessionEvent>, kSources> held_;
    bool datagrams_ended_ = false;
    std::minstd_rand random_;
    std::uint64_t waits_ = 0;
};

// Whole milliseconds on the monotonic clock since the first call in this process, truncated to
// 32 bits.
std::uint32_t now_ms();

}  // namespace kestrum::viewer
