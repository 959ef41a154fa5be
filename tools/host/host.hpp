#pragma once

#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

#include "host_store.hpp"
#include "pairing.hpp"

namespace kestrum::tools {

// The host's life: connect to the relay and identify, serve one viewer after another, and
// reconnect when the relay connection is lost, until the stop signal. `on_online` is told the
// host ID each time the relay has confirmed it.
asio::awaitable<void> run_host(HostContext& context, const HostStore& store,
                               std::function<void(std::uint64_t host_id)> on_online);

}  // namespace kestrum::tools
