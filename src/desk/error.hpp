#pragma once

#include <array>
#include <cstdint>

#include "link/error.hpp"
#include "protocol/channels.hpp"

namespace kestrum::desk {

enum class DeskErrorKind : std::uint8_t { Link, SessionLayer, Assembly };

// Two bytes. The first continues the numbering of LinkError, so a transport error passes
// through unchanged: 0 to 3 a LinkError with its payload, 4 SessionLayer with the SessionError
// code, 5 Assembly.
class DeskError {
  public:
    static constexpr std::uint8_t kSessionLayerByte = 4;
    static constexpr std::uint8_t kAssemblyByte = 5;

    static constexpr DeskError link(link::LinkError error) {
        return DeskError(static_cast<std::uint8_t>(error.kind), error.payload);
    }
    static constexpr DeskError session_layer(protocol::SessionError error) {
        return DeskError(kSessionLayerByte, static_cast<std::uint8_t>(error));
    }
    static constexpr DeskError assembly() { return DeskError(kAssemblyByte, 0); }

    constexpr DeskErrorKind kind() const {
        if (first_ < kSessionLayerByte) {
            return DeskErrorKind::Link;
        }
        return first_ == kSessionLayerByte ? DeskErrorKind::SessionLayer : DeskErrorKind::Assembly;
    }
    // Meaningful only for the kind that matches.
    constexpr link::LinkError link_error() const {
        return {static_cast<link::LinkErrorKind>(first_), payload_};
    }
    constexpr protocol::SessionError session_error() const {
        return static_cast<protocol::SessionError>(payload_);
    }

    constexpr std::array<std::uint8_t, 2> bytes() const { return {first_, payload_}; }

    friend constexpr bool operator==(const DeskError&, const DeskError&) = default;

  private:
    constexpr DeskError(std::uint8_t first, std::uint8_t payload)
        : first_(first), payload_(payload) {}

    std::uint8_t first_;
    std::uint8_t payload_;
};

}  // namespace kestrum::desk
