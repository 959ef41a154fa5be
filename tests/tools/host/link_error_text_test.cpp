// What the host's log says when the relay cannot be reached or refuses it: words, not codes.
#include "relay_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace kestrum::tools {
namespace {

using link::IoKind;
using link::LinkError;
using protocol::RefuseReason;

TEST(HostLog, RelayFailuresAreNamed) {
    EXPECT_EQ(link_error_text(LinkError::io(IoKind::ConnectionRefused)), "connection refused");
    EXPECT_EQ(link_error_text(LinkError::io(IoKind::UnexpectedEof)),
              "the relay closed the connection");
    EXPECT_EQ(link_error_text(LinkError::refused(RefuseReason::TooManyAttempts)),
              "refused by the relay: too many attempts from this address");
    // The parameter is unsigned char because isdigit is undefined for negative values, which a
    // plain char may hold.
    auto has_digit = [](const std::string& text) {
        return std::any_of(text.begin(), text.end(),
                           [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    // Walks the kinds by number up to OutOfMemory, so a kind added after that one is not covered
    // until the bound is moved. A digit in the text would mean that a bare code had got into the
    // message.
    for (int kind = 0; kind <= static_cast<int>(IoKind::OutOfMemory); ++kind) {
        const std::string text = link_error_text(LinkError::io(static_cast<IoKind>(kind)));
        EXPECT_FALSE(text.empty() || has_digit(text)) << kind << ": " << text;
    }
    // Reasons are walked from 1, and Rejected is the upper bound that has to follow when later
    // ones are added.
    for (int reason = 1; reason <= static_cast<int>(RefuseReason::Rejected); ++reason) {
        const std::string text = refusal_text(static_cast<RefuseReason>(reason));
        EXPECT_FALSE(text.empty() || has_digit(text)) << reason << ": " << text;
    }
}

}  // namespace
}  // namespace kestrum::tools
