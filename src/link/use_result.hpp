#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrum::link {

// The completion token of every awaited Asio operation: the error code and results come back
// as a tuple, never as an exception.
inline constexpr auto use_result = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace kestrum::link
