#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrum::tools::relay {

// Completion token for awaited operations: errors come back as values, never as exceptions.
inline constexpr auto use_result = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace kestrum::tools::relay
