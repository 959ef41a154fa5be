// The viewer's settings from the environment. Only a program's main calls these; everything
// below it is handed the values.
#pragma once

#include <string_view>

#include <asio/ip/tcp.hpp>

#include "link/settings.hpp"

namespace kestrum::viewer {

// "KESTRUM_RELAY" (default 127.0.0.1:7070) and "KESTRUM_RELAY_UDP" (default 127.0.0.1:7071),
// a value that is unset or unusable giving the default without a message, and the trust
// settings "KESTRUM_TLS_NAME" and "KESTRUM_TLS_CA" as they are.
link::RelaySettings relay_settings_from_environment();

// A socket address from the environment variable `name` ("a.b.c.d:port" or "[v6]:port"), or
// `fallback` when it is unset or unusable. Host names are not accepted.
asio::ip::tcp::endpoint relay_address_from_environment(const char* name, std::string_view fallback);

}  // namespace kestrum::viewer
