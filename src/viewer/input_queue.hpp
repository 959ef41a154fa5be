// Input events travel from the UI thread to the session pump through an unbounded queue. The UI
// side never waits. Until the pump listens, events wait here; once it does, they go straight
// into an Asio channel on the pump's executor, where the pump awaits them like its other
// sources.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "protocol/messages.hpp"

namespace kestrum::viewer {

// What the UI sends the host: the protocol's own Pointer and Key messages, filled in by the
// input rules and sealed unchanged by the pump.
using InputEvent = std::variant<protocol::Pointer, protocol::Key>;

// Carries input to the pump: an event with no error, or the end (asio::error::eof) once the UI
// has dropped its sender and every earlier event has been taken. Events beyond its buffer wait
// as pending sends, so the queue has no limit and keeps its order.
using InputChannel = asio::experimental::concurrent_channel<void(std::error_code, InputEvent)>;

namespace detail {
struct InputQueueState;
}

// The UI's end. Dropping it closes the queue.
class InputSender {
  public:
    explicit InputSender(std::shared_ptr<detail::InputQueueState> state);
    InputSender(InputSender&&) noexcept = default;
    InputSender& operator=(InputSender&& other) noexcept;
    ~InputSender();

    // False once the receiver is gone (the pump has ended); the event is then dropped.
    bool send(InputEvent event);
    // Whether the receiver is gone: the session has ended and nothing sent reaches the host.
    bool receiver_gone() const;

  private:
    void close();

    std::shared_ptr<detail::InputQueueState> state_;
};

// The pump listening: while it lives, events arrive through its channel on the pump's
// executor. Dropping it (before that executor's io_context) ends the queue for good: waiting
// sends complete, refused, and later ones fail.
class InputListener {
  public:
    InputListener(std::shared_ptr<detail::InputQueueState> state,
                  std::shared_ptr<InputChannel> channel);
    InputListener(InputListener&& other) noexcept = default;
    InputListener& operator=(InputListener&&) = delete;
    ~InputListener();

    InputChannel& channel() const { return *channel_; }

  private:
    std::shared_ptr<detail::InputQueueState> state_;
    std::shared_ptr<InputChannel> channel_;
};

// The pump's end. Call it from the pump's thread only.
class InputReceiver {
  public:
    explicit InputReceiver(std::shared_ptr<detail::InputQueueState> state);
    InputReceiver(InputReceiver&&) noexcept = default;
    InputReceiver& operator=(InputReceiver&& other) noexcept;
    ~InputReceiver();

    // Events go to the listener from now on, those sent before first. Listen once.
    [[nodiscard]] InputListener listen(const asio::any_io_executor& executor);

    // Before listening: the oldest event, or nothing when none is queued. Never waits.
    std::optional<InputEvent> try_next();

  private:
    void close();

    std::shared_ptr<detail::InputQueueState> state_;
};

std::pair<InputSender, InputReceiver> make_input_queue();

}  // namespace kestrum::viewer
