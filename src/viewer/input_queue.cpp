#include "viewer/input_queue.hpp"

#include <asio/detached.hpp>
#include <asio/error.hpp>

#include <deque>
#include <mutex>

namespace kestrum::viewer {

namespace detail {

struct InputQueueState {
    std::mutex mutex;
    std::deque<InputEvent> waiting;  // sent before the pump listens
    bool sender_open = true;
    bool receiver_open = true;
    // Set while the pump listens; the sender posts to its executor only under the lock, so the
    // receiver can stop listening (and its io_context end) at any time.
    std::shared_ptr<InputChannel> channel;
};

}  // namespace detail

namespace {

using State = detail::InputQueueState;

// Events the channel holds before further sends wait as pending operations.
constexpr std::size_t kChannelBuffer = 64;

// A send that waits for room completes on the pump's executor; it needs no handling there.
void send_locked(State& state, std::error_code error, InputEvent event) {
    state.channel->async_send(error, std::move(event), asio::detached);
}

}  // namespace

std::pair<InputSender, InputReceiver> make_input_queue() {
    auto state = std::make_shared<State>();
    return {InputSender(state), InputReceiver(state)};
}

InputSender::InputSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

InputSender& InputSender::operator=(InputSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

InputSender::~InputSender() {
    close();
}

void InputSender::close() {
    if (!state_) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    state_->sender_open = false;
    if (state_->channel) {
        send_locked(*state_, asio::error::eof, InputEvent{});
    }
}

bool InputSender::send(InputEvent event) {
    if (!state_) {
        return false;
    }
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) {
        return false;
    }
    if (state_->channel) {
        send_locked(*state_, {}, event);
    } else {
        state_->waiting.push_back(event);
    }
    return true;
}

bool InputSender::receiver_gone() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
}

InputReceiver::InputReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

InputReceiver& InputReceiver::operator=(InputReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

InputReceiver::~InputReceiver() {
    close();
}

void InputReceiver::close() {
    if (!state_) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    state_->waiting.clear();
}

InputListener InputReceiver::listen(const asio::any_io_executor& executor) {
    auto channel = std::make_shared<InputChannel>(executor, kChannelBuffer);
    std::lock_guard lock(state_->mutex);
    state_->channel = channel;
    for (auto& event : state_->waiting) {
        send_locked(*state_, {}, std::move(event));
    }
    state_->waiting.clear();
    if (!state_->sender_open) {
        send_locked(*state_, asio::error::eof, InputEvent{});
    }
    return InputListener(state_, std::move(channel));
}

InputListener::InputListener(std::shared_ptr<State> state, std::shared_ptr<InputChannel> channel)
    : state_(std::move(state)), channel_(std::move(channel)) {}

InputListener::~InputListener() {
    if (!state_) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    state_->channel.reset();
    // Completes the sends still waiting, on the executor that is still running, and refuses
    // later ones.
    channel_->cancel();
    channel_->close();
}

std::optional<InputEvent> InputReceiver::try_next() {
    if (!state_) {
        return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->waiting.empty()) {
        return std::nullopt;
    }
    InputEvent event = state_->waiting.front();
    state_->waiting.pop_front();
    return event;
}

}  // namespace kestrum::viewer
