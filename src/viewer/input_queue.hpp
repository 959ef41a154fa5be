// Input events travel from the UI thread to the session pump through an unbounded queue. The UI
// side never waits: a send takes a short lock and, when the pump asked to be told, posts one
// wake-up to the pump's executor. The pump side takes events without waiting (`try_next`) and
// learns of new ones through that wake-up, or simply awaits `next()`.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "protocol/messages.hpp"

namespace kestrum::viewer {

// What the UI sends the host: the protocol's own Pointer and Key messages, filled in by the
// input rules and sealed unchanged by the pump.
using InputEvent = std::variant<protocol::Pointer, protocol::Key>;

namespace detail {
struct InputQueueState;
}

// The UI's end. Dropping it closes the queue; the receiver sees the end once it has taken
// every event sent before.
class InputSender {
  public:
    explicit InputSender(std::shared_ptr<detail::InputQueueState> state);
    InputSender(InputSender&&) noexcept = default;
    InputSender& operator=(InputSender&& other) noexcept;
    ~InputSender();

    // False once the receiver is gone (the pump has ended); the event is then dropped.
    bool send(InputEvent event);

  private:
    void close();

    std::shared_ptr<detail::InputQueueState> state_;
};

// The pump's end. Call it from the pump's thread only.
class InputReceiver {
  public:
    // While alive, `notify` runs on `executor` after events arrive or the sender closes; a burst
    // of sends gives one call rather than one per event. The notification says only "look
    // again": take events with `try_next` afterwards, and once after registering, since events
    // sent before it gave no notification. Destroy it before the executor's io_context.
    class Notification {
      public:
        Notification(std::shared_ptr<detail::InputQueueState> state, std::uint64_t id);
        Notification(Notification&& other) noexcept;
        Notification& operator=(Notification&&) = delete;
        ~Notification();

      private:
        std::shared_ptr<detail::InputQueueState> state_;
        std::uint64_t id_;
    };

    explicit InputReceiver(std::shared_ptr<detail::InputQueueState> state);
    InputReceiver(InputReceiver&&) noexcept = default;
    InputReceiver& operator=(InputReceiver&& other) noexcept;
    ~InputReceiver();

    // The oldest event, or nothing when none is queued. Never waits.
    std::optional<InputEvent> try_next();

    // The sender has closed and every event has been taken.
    bool finished() const;

    // A later registration replaces an earlier one.
    [[nodiscard]] Notification notify_on(asio::any_io_executor executor,
                                         std::function<void()> notify);

    // The oldest event, waiting for one when none is queued; nothing once the queue is finished.
    // A cancelled wait (as the losing side of `||`) takes no event and throws
    // asio::system_error with operation_aborted, as Asio's own operations do.
    asio::awaitable<std::optional<InputEvent>> next();

  private:
    void close();

    std::shared_ptr<detail::InputQueueState> state_;
};

std::pair<InputSender, InputReceiver> make_input_queue();

}  // namespace kestrum::viewer
