/*
 * Supplies script steps that act as the host behind a fake relay and share their state through the
 * ScriptedHost. answer_hello must run before open_records, because it stores the session whose
 * control channel opens the later records. The steps capture `this`, so the object must stay at
 * its address until the script ends.
 */
#include "support/scripted_host.hpp"

#include <stdexcept>

namespace kestrum::testing {
namespace {

// Returns a copy of the payload; any other kind of message throws, which ends the script.
protocol::Bytes expect_data(const protocol::RelayMessage& message) {
    const auto* data = std::get_if<protocol::Data>(&message);
    if (data == nullptr) {
        throw std::runtime_error("scripted host: expected Data from the viewer");
    }
    return data->payload;
}

}  // namespace

Play ScriptedHost::answer_hello() {
    return Play{[this](RelayPeer& peer) -> asio::awaitable<void> {
        const auto message = co_await peer.receive();
        auto hello = expect_data(message);
        // Recorded before the handshake, so a refused hello can still be inspected.
        viewer_hellos.push_back(hello);
        auto responded = protocol::respond_handshake(password, host_id, identity, hello);
        if (!responded) {
            throw std::runtime_error("scripted host: the viewer's hello was refused");
        }
        session = std::move(responded->session);
        std::vector<protocol::RelayMessage> answer;
        answer.push_back(protocol::Data{std::move(responded->host_hello)});
        co_await peer.send(answer);
    }};
}

// Leaves `session` untouched, so open_records after this step alone throws.
Play ScriptedHost::answer_hello_with(std::vector<protocol::RelayMessage> answer) {
    return Play{[this, answer = std::move(answer)](RelayPeer& peer) -> asio::awaitable<void> {
        const auto message = co_await peer.receive();
        viewer_hellos.push_back(expect_data(message));
        co_await peer.send(answer);
    }};
}

Play ScriptedHost::open_records(std::size_t count) {
    return Play{[this, count](RelayPeer& peer) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < count; ++i) {
            const auto message = co_await peer.receive();
            auto record = expect_data(message);
            if (!session) {
                throw std::runtime_error("scripted host: no session to open records with");
            }
            // An error is stored just like a message, so `opened` grows by one per record and the
            // step goes on.
            opened.push_back(protocol::open_control(session->control, record));
        }
    }};
}

}  // namespace kestrum::testing
