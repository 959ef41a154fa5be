/*
 * Keeps the host reachable through the relay for as long as it runs. Each round of the outer loop
 * connects, reports the host ID and hands the connection to an inner loop that serves viewers one
 * after another. The inner loop returns nothing, whether the connection was lost, the relay
 * refused the host or a stop came, so the outer loop asks the stop signal whether to go on. How
 * long a connection lasted is given to the reconnect delay, which decides on a wait before the
 * next round.
 */
#include "host.hpp"
#include "link/use_result.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "event_log.hpp"
#include "reconnect_delay.hpp"

namespace kestrum::tools {

namespace {

using asio::awaitable;
using asio::experimental::awaitable_operators::operator||;

using link::use_result;

// Ends at whichever comes first, the timer or the stop signal, so that a stop during a long
// reconnect delay takes effect at once.
awaitable<void> pause(StopSignal& stop, std::chrono::seconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await (timer.async_wait(use_result) || stop.wait());
}

// Waits for viewers on an identified connection; returns when the connection is lost or the
// host stops.
awaitable<void> serve_viewers(HostRelayConnection& relay, HostContext& context) {
    for (;;) {
        auto awaited = co_await next_relay_message(relay, context.stop);
        if (std::holds_alternative<StopRequested>(awaited)) {
            co_return;
        }
        if (auto* error = std::get_if<link::LinkError>(&awaited)) {
            log_event("relay connection lost: " + link_error_text(*error));
            co_return;
        }
        const auto& message = std::get<protocol::RelayMessage>(awaited);
        if (const auto* paired = std::get_if<protocol::Paired>(&message)) {
            const PairingEnd end = co_await serve_viewer(relay, paired->token, context);
            // Only Idle leaves a connection that can take another viewer; Stopped and RelayLost
            // both end the loop.
            if (end != PairingEnd::Idle) {
                co_return;
            }
        } else if (std::holds_alternative<protocol::PairEnd>(message) ||
                   std::holds_alternative<protocol::Data>(message)) {
            // Left over from a pairing that has already ended.
        } else if (const auto* refused = std::get_if<protocol::Refused>(&message)) {
            log_event("the relay refused the host: " + refusal_text(refused->reason));
            co_return;
        } else {
            log_event("unexpected " + relay_message_name(message) + " from the relay");
            co_return;
        }
    }
}

}  // namespace

awaitable<void> run_host(HostContext& context, const HostStore& store,
                         std::function<void(std::uint64_t host_id)> on_online) {
    ReconnectDelay delay;
    while (!context.stop.stopped()) {
        auto connection = co_await connect_host(context.options, context.identity, store);
        if (!connection) {
            const auto wait = delay.after_failure();
            log_event(connection.error() + "; trying again in " + std::to_string(wait.count()) +
                      " s");
            co_await pause(context.stop, wait);
            continue;
        }
        log_event("online as " + format_host_id(connection->host_id) +
                  (connection->newly_registered ? " (newly registered)" : " (resumed)"));
        on_online(connection->host_id);
        const auto online_at = std::chrono::steady_clock::now();
        co_await serve_viewers(*connection, context);
        connection->close();
        // Measured from the moment the ID was known, so the time spent connecting does not count
        // as time online.
        const auto wait = delay.after_loss(std::chrono::steady_clock::now() - online_at);
        // A stop also brings control here, and then neither the message nor the wait is wanted.
        if (wait.count() > 0 && !context.stop.stopped()) {
            log_event(
                "the relay ended the connection soon after it came up (is another "
                "kestrum-host running with this key?); trying again in " +
                std::to_string(wait.count()) + " s");
            co_await pause(context.stop, wait);
        }
    }
}

}  // namespace kestrum::tools
