/*
 * Takes hosts and viewers from the message after their Hello to the end of their pairing. A host
 * is authenticated, entered in online_hosts_ and then served by a read loop. A viewer's Connect is
 * checked against the registrations and that map before pair joins the two, and each side's loop
 * then passes Data to the other. Both connections point to one shared Pairing, which end_pairing
 * clears on both sides whoever ends it. Each co_await lets other connections change this state, so
 * the loops look at the pairing again for each message.
 */
#include "relay/relay_server.hpp"

#include <array>
#include <string_view>

#include "protocol/identity.hpp"
#include "protocol/random.hpp"
#include "protocol/relay_proof.hpp"
#include "relay/log_labels.hpp"

// The hosts' and the viewers' side of the relay server: a host's registration and its time
// online, a viewer's Connect, and the pairing that joins the two.
namespace kestrum::tools::relay {

namespace {

using protocol::HostRelayMessage;
using protocol::RefuseReason;

using Clock = std::chrono::steady_clock;

// How long a host that speaks the extensions may take to answer the relay's PairEnd.
constexpr auto kPairEndAnswerLimit = std::chrono::seconds(10);

std::string_view end_name(PairingEnd why) {
    switch (why) {
        case PairingEnd::ViewerClosed:
            return "viewer closed";
        case PairingEnd::ViewerRejected:
            return "viewer rejected";
        case PairingEnd::HostEnded:
            return "host ended it";
        case PairingEnd::HostClosed:
            return "host closed";
        case PairingEnd::HostReplaced:
            return "host replaced";
    }
    return "?";
}

protocol::ViewerSource source_of(const Connection& connection) {
    protocol::ViewerSource source;
    asio::ip::address address = connection.socket_address();
    // An IPv6 socket that also takes IPv4 reports such peers as mapped addresses. Unwrapping them
    // gives the host the same IPv4 form whichever way the relay listens.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), source.address.begin());
    } else {
        source.v6 = true;
        source.address = address.to_v6().to_bytes();
    }
    source.port = connection.socket_port();
    return source;
}

// New host IDs are budgeted per address, or per /64 for IPv6, where one holder has many.
asio::ip::address budget_key(const asio::ip::address& address) {
    // Mapped IPv4 addresses all lie in the same /64, so shortening them to their network would
    // make all IPv4 hosts share one budget.
    return address.is_v6() && !address.to_v6().is_v4_mapped() ? network_of(address) : address;
}

}  // namespace

// ---- hosts ----

asio::awaitable<void> RelayServer::serve_host(std::shared_ptr<Connection> host) {
    // An empty result means that the connection has already been refused or has failed, and that
    // it was never put online, so there is nothing to undo.
    auto host_id = co_await authenticate_host(host);
    if (!host_id) {
        co_return;
    }
    go_online(host, *host_id);
    co_await run_host(host);

    auto online = online_hosts_.find(*host_id);
    // While run_host was suspended, a newer connection of the same host may have taken the entry
    // over. The entry and its count in live_hosts_ then belong to that connection and must stay.
    if (online != online_hosts_.end() && online->second == host) {
        online_hosts_.erase(online);
        --live_hosts_;
        log("offline host=" + std::to_string(*host_id) + " " + conn_label(*host));
    }
    // A pairing that is still set was ended by nobody else. For a replaced host, go_online has
    // already ended and cleared it.
    if (host->pairing) {
        end_pairing(host->pairing, PairingEnd::HostClosed);
    }
}

asio::awaitable<std::optional<std::uint64_t>> RelayServer::authenticate_host(
    const std::shared_ptr<Connection>& host) {
    // The random bytes are new for each connection, and the answer's signature is verified against
    // them, so an answer made for an earlier challenge does not fit this one.
    auto challenge = protocol::random_array<32>();
    host->send(protocol::HostChallenge{challenge});
    // The answer gets its full time from now, but the total since accept is capped. With, say, 5 s
    // for the Hello and 10 s for the answer, a challenge sent 2 s after accept must be answered by
    // 12 s, and one sent after 6 s by 15 s instead of 16 s.
    host->arm_deadline(
        std::min(Clock::now() + config_.answer_timeout,
                 host->accepted_at() + config_.hello_timeout + config_.answer_timeout),
        "challenge answer");

    auto answer = co_await host->next_message();
    if (!answer) {
        co_await read_failed(host, answer.error());
        co_return std::nullopt;
    }
    host->disarm_deadline();

    std::optional<std::uint64_t> host_id;
    if (auto* request = std::get_if<protocol::HostRegister>(&*answer)) {
        host_id = co_await register_host(host, *request, challenge);
        if (!host_id) {
            co_return std::nullopt;
        }
    } else if (auto* resume = std::get_if<protocol::HostResume>(&*answer)) {
        auto known = directory_->key_of(resume->host_id);
        if (!known) {
            log("registry: " + known.error());
            co_await refuse(host, RefuseReason::Rejected, "cannot read the registrations");
            co_return std::nullopt;
        }
        // The outer result of key_of tells whether the registrations could be read, the inner one
        // whether the ID exists. The existence test must come first because the next one
        // dereferences the key, and the text below picks its reason in the same order.
        if (!*known || **known != resume->public_key ||
            !protocol::verify_resume(*resume, challenge)) {
            co_await refuse(host, RefuseReason::ResumeFailed,
                            "host=" + std::to_string(resume->host_id) +
                                (!*known                         ? " unknown id"
                                 : **known != resume->public_key ? " other key"
                                                                 : " bad signature"));
            co_return std::nullopt;
        }
        // The host has already proven its key, so failing to store the time it was seen is logged
        // and does not turn it away.
        if (auto marked = directory_->seen(resume->host_id, HostDirectory::Clock::now()); !marked) {
            log("registry: " + marked.error());
        }
        log("resume host=" + std::to_string(resume->host_id) + " " + conn_label(*host));
        host_id = resume->host_id;
    } else {
        co_await refuse(
            host, RefuseReason::Rejected,
            "expected HostRegister or HostResume, got " + std::string(kind_name(*answer)));
        co_return std::nullopt;
    }

    // A host replacing its own earlier connection does not need a second share.
    auto online = online_hosts_.find(*host_id);
    // The old connection's share is given back before the new one asks for its own. With a limit
    // of one host per address, a host that reconnects before its old connection is noticed as dead
    // would otherwise be refused. The old connection itself is aborted later, in go_online.
    if (online != online_hosts_.end() &&
        online->second->socket_address() == host->socket_address()) {
        admission_.release(online->second->serial());
    }
    // Until now the connection counted as pending. This moves it to the address's share of hosts
    // and fails when that share is used up.
    if (!admission_.become_host(host->serial())) {
        co_await refuse(
            host, RefuseReason::TooManyAttempts,
            "more than " + std::to_string(config_.hosts_per_address) + " hosts from this address");
        co_return std::nullopt;
    }
    co_return host_id;
}

asio::awaitable<std::optional<std::uint64_t>> RelayServer::register_host(
    const std::shared_ptr<Connection>& host, const protocol::HostRegister& request,
    const std::array<std::uint8_t, 32>& challenge) {
    // The signature is checked before the limits, so a request that does not verify takes nothing
    // from the registration limit or the daily budget.
    if (!protocol::verify_register(request, challenge)) {
        co_await refuse(host, RefuseReason::Rejected, "registration signature does not verify");
        co_return std::nullopt;
    }
    if (!register_limiter_.allow(host->socket_address())) {
        co_await refuse(host, RefuseReason::TooManyAttempts, "registrations");
        co_return std::nullopt;
    }
    auto known = directory_->id_of(request.public_key);
    if (!known) {
        log("registry: " + known.error());
        co_await refuse(host, RefuseReason::Rejected, "cannot read the registrations");
        co_return std::nullopt;
    }
    // A key that is already registered keeps its ID and does not touch the budget, because allow
    // is then not called. A host may therefore register again after the day's new IDs are used up.
    if (!*known && !new_id_budget_.allow(budget_key(host->socket_address()))) {
        co_await refuse(
            host, RefuseReason::TooManyAttempts,
            "more than " + std::to_string(config_.registrations_per_day) + " new host IDs a day");
        co_return std::nullopt;
    }
    auto registered = directory_->register_key(request.public_key, HostDirectory::Clock::now());
    if (!registered) {
        log("registry write failed: " + registered.error());
        co_await refuse(host, RefuseReason::Rejected, "cannot store the registration");
        co_return std::nullopt;
    }
    log(std::string(registered->fresh ? "register" : "register-again") +
        " host=" + std::to_string(registered->host_id) + " " + conn_label(*host));
    co_return registered->host_id;
}

void RelayServer::go_online(const std::shared_ptr<Connection>& host, std::uint64_t host_id) {
    // The lookup inserts an empty pointer for a host that was offline, so an empty slot means a
    // new arrival. Nothing in this function suspends, so no other connection sees the slot half
    // changed.
    auto& slot = online_hosts_[host_id];
    if (slot) {
        auto previous = slot;
        log("replace host=" + std::to_string(host_id) + " old " + conn_label(*previous) + " new " +
            conn_label(*host));
        // The pairing is ended here, before the abort, so that it is recorded as replaced.
        // Otherwise the old connection's serve_host would find it later and end it as a closed
        // host.
        if (previous->pairing) {
            end_pairing(previous->pairing, PairingEnd::HostReplaced);
        }
        previous->abort();
    } else {
        // Counted just when the host goes from offline to online. A replacement leaves the number
        // alone, which matches the ownership check in serve_host.
        ++live_hosts_;
    }
    // The entry is in place before HostRegistered is queued, so a viewer can reach the host as
    // soon as the host knows its ID.
    slot = host;
    host->host_id = host_id;
    host->send(protocol::HostRegistered{host_id});
}

asio::awaitable<void> RelayServer::run_host(std::shared_ptr<Connection> host) {
    while (host->is_open()) {
        // A host that asked for keepalives must show it is there; the others have only
        // TCP's own keepalive.
        if (host->speaks_host_extensions) {
            // Set anew for each message and measured from the last sign of life. If the permitted
            // silence is 60 s and the host was last heard at 100 s, the limit falls at 160 s.
            host->arm_deadline(host->last_heard() + config_.host_silence, "keepalive");
        }
        auto message = co_await host->next_message();
        if (!message) {
            co_await read_failed(host, message.error());
            co_return;
        }
        if (std::holds_alternative<protocol::Data>(*message)) {
            // Data racing a pairing's end arrives with no viewer left; it has nowhere to go.
            if (auto pairing = host->pairing; pairing && !host->awaiting_pair_end) {
                // The local copy keeps the pairing and its viewer alive while this waits, even if
                // end_pairing clears the host's own pointer meanwhile.
                co_await relay_data(*host, pairing->viewer, *message);
            }
        } else if (std::holds_alternative<protocol::PairEnd>(*message)) {
            // PairEnd has two meanings. After the relay has sent its own, it is the host's answer
            // and frees the host for the next viewer; otherwise the host is ending the current
            // pairing. With neither pending it is ignored.
            if (host->awaiting_pair_end) {
                host->awaiting_pair_end.reset();
            } else if (host->pairing) {
                end_pairing(host->pairing, PairingEnd::HostEnded);
            }
        } else if (auto* refused = std::get_if<protocol::Refused>(&*message);
                   refused && host->host_version >= protocol::kHostRefusalsVersion) {
            // The host turns its viewer away with a reason: the viewer is told it, then the
            // pairing ends as for the host's PairEnd, which this also answers.
            if (host->awaiting_pair_end) {
                // The refusal crossed the relay's PairEnd on the way. Its viewer has already left,
                // so it serves as the answer and is passed to nobody.
                host->awaiting_pair_end.reset();
            } else if (auto pairing = host->pairing) {
                // Queued before the pairing ends, because end_pairing closes the viewer once its
                // queue is flushed and the reason has to go out ahead of that.
                pairing->viewer->send(*refused);
                log("host-refuse host=" + std::to_string(pairing->host_id) +
                    " reason=" + std::string(reason_name(refused->reason)));
                end_pairing(pairing, PairingEnd::HostEnded);
            }
        } else if (std::holds_alternative<protocol::Keepalive>(*message) &&
                   host->speaks_host_extensions) {
            host->send(protocol::Keepalive{});
        } else {
            // This also catches a Keepalive from a host without the extensions and a Refused from
            // one whose version is too low for it.
            co_await refuse(host, RefuseReason::Rejected,
                            "unexpected " + std::string(kind_name(*message)) + " from host");
            co_return;
        }
    }
}

asio::awaitable<void> RelayServer::relay_data(Connection& from,
                                              const std::shared_ptr<Connection>& to,
                                              const HostRelayMessage& message) {
    // The decoded message is encoded again for the other side, and one that cannot be encoded is
    // dropped without ending the pairing.
    auto frame = protocol::encode_host_relay_frame(message);
    if (!frame) {
        co_return;
    }
    // With a control message (PairEnd) waiting behind this Data, the Data is queued at once
    // so that the control message is acted on without waiting for a slow peer.
    if (from.control_waiting()) {
        to->push(std::move(*frame));
    } else {
        // While this waits, the caller's loop takes no further message from the sender, so a slow
        // receiver holds the sender back instead of letting the queue grow.
        co_await to->forward(std::move(*frame), from);
    }
}

// ---- viewers ----

asio::awaitable<void> RelayServer::serve_viewer(std::shared_ptr<Connection> viewer) {
    auto message = co_await viewer->next_message();
    if (!message) {
        co_await read_failed(viewer, message.error());
        co_return;
    }
    auto* connect = std::get_if<protocol::Connect>(&*message);
    if (!connect) {
        co_await refuse(viewer, RefuseReason::Rejected,
                        "expected Connect, got " + std::string(kind_name(*message)));
        co_return;
    }
    // The limit armed in serve still covered this message. It must be lifted now, or it would cut
    // off the pairing that follows.
    viewer->disarm_deadline();

    const std::uint64_t host_id = connect->host_id;
    const std::string wanted = "host=" + std::to_string(host_id);
    // Checked before the ID is looked up, so attempts with unknown IDs use up the limit as well.
    if (!connect_limiter_.allow(viewer->socket_address())) {
        co_await refuse(viewer, RefuseReason::TooManyAttempts, wanted);
        co_return;
    }
    auto known = directory_->key_of(host_id);
    if (!known) {
        log("registry: " + known.error());
        co_await refuse(viewer, RefuseReason::Rejected, "cannot read the registrations");
        co_return;
    }
    if (!*known) {
        co_await refuse(viewer, RefuseReason::NotRegistered, wanted);
        co_return;
    }
    auto online = online_hosts_.find(host_id);
    // An entry can outlast its connection for a moment, until the host's serve_host has removed
    // it. Such a host counts as offline.
    if (online == online_hosts_.end() || !online->second->is_open()) {
        co_await refuse(viewer, RefuseReason::Offline, wanted);
        co_return;
    }
    auto& awaiting = online->second->awaiting_pair_end;
    // No timer clears the wait; it is examined when the next viewer asks. If the PairEnd went out
    // at 100 s, a Connect at 105 s gets Busy, while one at 111 s drops the wait and is paired.
    if (awaiting && Clock::now() - *awaiting > kPairEndAnswerLimit) {
        awaiting.reset();  // a host that does not answer is taken as done with its last viewer
    }
    if (online->second->pairing || awaiting) {
        co_await refuse(viewer, RefuseReason::Busy, wanted);
        co_return;
    }

    // There is no suspension between finding the host free and this call, so two viewers cannot
    // both take the same host. A co_await added in between would break that.
    pair(online->second, viewer);
    co_await run_viewer(viewer);
    // Still set when the viewer simply went away. The other endings have cleared it by now.
    if (viewer->pairing) {
        end_pairing(viewer->pairing, PairingEnd::ViewerClosed);
    }
}

void RelayServer::pair(const std::shared_ptr<Connection>& host,
                       const std::shared_ptr<Connection>& viewer) {
    // The pairing owns both connections and each of them owns the pairing. This ring is undone
    // when end_pairing resets both pointers, so each pairing has to pass through there for its
    // memory to be freed.
    auto pairing = std::make_shared<Pairing>(Pairing{
        .token = protocol::random_array<16>(),
        .host_id = host->host_id,
        .host = host,
        .viewer = viewer,
    });
    host->pairing = pairing;
    viewer->pairing = pairing;
    ++pairings_;
    // The route exists before either side learns the token, so the viewer's first datagram already
    // finds it.
    media_.add_route(pairing->token, pairing->host_id);
    admission_.set_kind(host->serial(), Admission::Kind::Busy);
    admission_.set_kind(viewer->serial(), Admission::Kind::Busy);

    viewer->send(protocol::Accepted{});
    viewer->send(protocol::Paired{pairing->token});
    // Hosts with the extensions also learn the viewer's address and port; the others would not
    // know that message and get the token alone.
    if (host->speaks_host_extensions) {
        host->send(protocol::PairedFrom{pairing->token, source_of(*viewer)});
    } else {
        host->send(protocol::Paired{pairing->token});
    }
    log("paired host=" + std::to_string(pairing->host_id) + " host " + conn_label(*host) +
        " viewer " + conn_label(*viewer) + " peer=" + viewer->peer());
}

asio::awaitable<void> RelayServer::run_viewer(std::shared_ptr<Connection> viewer) {
    while (true) {
        auto message = co_await viewer->next_message();
        if (!message) {
            // Ended before the refusal, because refuse waits while the connection drains. Left to
            // serve_viewer, the host would stay busy for that long and the log would say that the
            // viewer closed.
            if (message.error() == ReadEnd::Malformed && viewer->pairing) {
                end_pairing(viewer->pairing, PairingEnd::ViewerRejected);
            }
            co_await read_failed(viewer, message.error());
            co_return;
        }
        // Once paired, a viewer may send nothing but Data. Any other message ends the pairing, and
        // the connection with it.
        if (!std::holds_alternative<protocol::Data>(*message)) {
            if (viewer->pairing) {
                end_pairing(viewer->pairing, PairingEnd::ViewerRejected);
            }
            co_await refuse(viewer, RefuseReason::Rejected,
                            "unexpected " + std::string(kind_name(*message)) + " from viewer");
            co_return;
        }
        // Once the host has ended the pairing the viewer is being closed; what it still
        // sends is dropped.
        if (auto pairing = viewer->pairing) {
            co_await relay_data(*viewer, pairing->host, *message);
        }
    }
}

// The pointer is taken by value because callers pass a connection's own pairing member, which is
// reset below. A reference would become empty halfway through.
void RelayServer::end_pairing(std::shared_ptr<Pairing> pairing, PairingEnd why) {
    // Several coroutines can hold the same pairing, so a second call must change nothing, or the
    // pairing count would drop twice.
    if (pairing->ended) {
        return;
    }
    pairing->ended = true;
    --pairings_;
    media_.remove_route(pairing->token);
    pairing->host->pairing.reset();
    pairing->viewer->pairing.reset();
    // The host can be paired again and counts as idle. The viewer keeps its busy mark until its
    // admission is released.
    admission_.set_kind(pairing->host->serial(), Admission::Kind::IdleHost);

    switch (why) {
        case PairingEnd::ViewerClosed:
        case PairingEnd::ViewerRejected:
            pairing->host->send(protocol::PairEnd{});
            // A host with the extensions confirms the end, and until then new viewers get Busy.
            // This keeps its late Data for the old viewer away from the next one. Other hosts send
            // no confirmation and are free at once.
            if (pairing->host->speaks_host_extensions) {
                pairing->host->awaiting_pair_end = Clock::now();
            }
            break;
        case PairingEnd::HostEnded:
        case PairingEnd::HostClosed:
        case PairingEnd::HostReplaced:
            // A viewer's connection serves a single pairing, so it is closed, but what is already
            // queued for it, such as a host's refusal, may still go out.
            pairing->viewer->close_after_flush(config_.linger);
            break;
    }
    log("pair-end host=" + std::to_string(pairing->host_id) + " viewer " +
        conn_label(*pairing->viewer) + " (" + std::string(end_name(why)) + ")");
}

}  // namespace kestrum::tools::relay
