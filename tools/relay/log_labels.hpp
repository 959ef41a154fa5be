/*
 * Turns message types, refusal reasons and connections into the short words that log lines carry,
 * such as conn=7 for the connection with serial 7. The functions are inline and stateless, so
 * several sources can include them.
 */
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "relay/connection.hpp"

// How the relay's log lines name messages and connections, on both sides of the server.
namespace kestrum::tools::relay {

// The name is picked by the variant's alternative number, so the table must keep the order in
// which HostRelayMessage lists its types. A reordering there would mislabel log lines without an
// error, while an alternative past the fourteenth shows as "?".
inline std::string_view kind_name(const protocol::HostRelayMessage& message) {
    static constexpr std::array<std::string_view, 14> names{
        "Hello",   "HostChallenge", "HostRegister", "HostRegistered", "HostResume",
        "PairEnd", "Connect",       "Accepted",     "Paired",         "Refused",
        "Data",    "HostHello",     "Keepalive",    "PairedFrom"};
    return message.index() < names.size() ? names[message.index()] : "?";
}

inline std::string_view reason_name(protocol::RefuseReason reason) {
    switch (reason) {
        case protocol::RefuseReason::NotRegistered:
            return "NotRegistered";
        case protocol::RefuseReason::Offline:
            return "Offline";
        case protocol::RefuseReason::Busy:
            return "Busy";
        case protocol::RefuseReason::TooManyAttempts:
            return "TooManyAttempts";
        case protocol::RefuseReason::ResumeFailed:
            return "ResumeFailed";
        case protocol::RefuseReason::Rejected:
            return "Rejected";
    }
    return "?";
}

inline std::string conn_label(const Connection& connection) {
    return "conn=" + std::to_string(connection.serial());
}

}  // namespace kestrum::tools::relay
