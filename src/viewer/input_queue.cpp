#include "viewer/input_queue.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <deque>
#include <mutex>

namespace kestrum::viewer {

namespace detail {

struct InputQueueState {
    std::mutex mutex;
    std::deque<InputEvent> events;
    bool sender_open = true;
    bool receiver_open = true;

    // The current notification, if any. `executor` is read by the sender; `notify` runs on the
    // executor's thread only.
    std::optional<asio::any_io_executor> executor;
    std::function<void()> notify;
    std::uint64_t registration = 0;
    bool wake_posted = false;
};

}  // namespace detail

namespace {

using State = detail::InputQueueState;

void run_notification(const std::shared_ptr<State>& state, std::uint64_t registration) {
    std::function<void()> notify;
    {
        std::lock_guard lock(state->mutex);
        if (state->registration != registration || !state->executor) {
            return;
        }
        state->wake_posted = false;
        notify = state->notify;
    }
    if (notify) {
        notify();
    }
}

// Called with the lock held, so that the executor cannot be deregistered (and its io_context
// destroyed) while the wake-up is being posted to it.
void wake_locked(const std::shared_ptr<State>& state) {
    if (!state->executor || state->wake_posted) {
        return;
    }
    state->wake_posted = true;
    asio::post(*state->executor, [state, registration = state->registration] {
        run_notification(state, registration);
    });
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
    wake_locked(state_);
}

bool InputSender::send(InputEvent event) {
    if (!state_) {
        return false;
    }
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) {
        return false;
    }
    state_->events.push_back(event);
    wake_locked(state_);
    return true;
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
    state_->events.clear();
}

std::optional<InputEvent> InputReceiver::try_next() {
    if (!state_) {
        return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->events.empty()) {
        return std::nullopt;
    }
    InputEvent event = state_->events.front();
    state_->events.pop_front();
    return event;
}

bool InputReceiver::finished() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return !state_->sender_open && state_->events.empty();
}

InputReceiver::Notification InputReceiver::notify_on(asio::any_io_executor executor,
                                                     std::function<void()> notify) {
    std::lock_guard lock(state_->mutex);
    state_->executor = std::move(executor);
    state_->notify = std::move(notify);
    state_->wake_posted = false;
    return Notification(state_, ++state_->registration);
}

InputReceiver::Notification::Notification(std::shared_ptr<State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

InputReceiver::Notification::Notification(Notification&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

InputReceiver::Notification::~Notification() {
    if (!state_) {
        return;
    }
    std::function<void()> dropped;
    std::lock_guard lock(state_->mutex);
    if (state_->registration == id_) {
        state_->executor.reset();
        dropped = std::move(state_->notify);
        state_->notify = nullptr;
        state_->wake_posted = false;
    }
}

asio::awaitable<std::optional<InputEvent>> InputReceiver::next() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
    auto notification = notify_on(executor, [&timer] { timer.cancel(); });
    for (;;) {
        if (auto event = try_next()) {
            co_return event;
        }
        if (finished()) {
            co_return std::nullopt;
        }
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            throw asio::system_error(asio::error::operation_aborted);
        }
    }
}

}  // namespace kestrum::viewer
