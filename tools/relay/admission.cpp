/*
 * Keeps the books on which connection holds which slot and picks one to close when a newcomer
 * needs room. A slot is recorded in slots_, counted under its address in holders_ and, while
 * pending, under its network in network_pending_. Changes of kind go through unplace and then
 * place, so the three maps stay in step. Nothing here touches a socket: admit names the connection
 * that its caller has to close.
 */
#include "relay/admission.hpp"

namespace kestrum::tools::relay {

asio::ip::address network_of(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return network_of(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    }
    if (address.is_v4()) {
        // The mask clears the last byte, so addresses ending in .77 and .200 share one key ending
        // in .0.
        return asio::ip::address_v4(address.to_v4().to_uint() & 0xffffff00u);
    }
    auto bytes = address.to_v6().to_bytes();
    // Clearing bytes 8 to 15 keeps the first 64 bits; rebuilding from the bytes alone also leaves
    // out any scope id.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

std::size_t Admission::pending_of(const asio::ip::address& address) const {
    auto it = holders_.find(address);
    return it == holders_.end() ? 0 : it->second.pending.size();
}

std::size_t Admission::hosts_of(const asio::ip::address& address) const {
    auto it = holders_.find(address);
    return it == holders_.end() ? 0 : it->second.hosts;
}

// Expects the id not to be counted at present, since the counters rise unconditionally; a change
// of kind must call unplace first.
void Admission::place(Id id, Slot slot) {
    Holder& holder = holders_[slot.address];
    switch (slot.kind) {
        case Kind::Pending:
            holder.pending.insert(id);
            ++network_pending_[network_of(slot.address)];
            break;
        case Kind::IdleHost:
            holder.idle_hosts.insert(id);
            break;
        case Kind::Busy:
            ++holder.busy;
            break;
    }
    holder.hosts += slot.host ? 1 : 0;
    slots_[id] = std::move(slot);
}

void Admission::unplace(Id id, const Slot& slot) {
    auto it = holders_.find(slot.address);
    if (it == holders_.end()) {
        return;
    }
    Holder& holder = it->second;
    switch (slot.kind) {
        case Kind::Pending: {
            holder.pending.erase(id);
            auto network = network_pending_.find(network_of(slot.address));
            // Dropping a network at zero limits the map to networks that have pending connections
            // now.
            if (network != network_pending_.end() && --network->second == 0) {
                network_pending_.erase(network);
            }
            break;
        }
        case Kind::IdleHost:
            holder.idle_hosts.erase(id);
            break;
        case Kind::Busy:
            --holder.busy;
            break;
    }
    holder.hosts -= slot.host ? 1 : 0;
    if (holder.sheddable() == 0 && holder.busy == 0 && holder.hosts == 0) {
        holders_.erase(it);
    }
}

std::optional<Admission::Id> Admission::victim(std::size_t than, const asio::ip::address* network,
                                               bool pending_only) const {
    const Holder* greediest = nullptr;
    std::size_t most = than;
    for (const auto& [address, holder] : holders_) {
        if (network && network_of(address) != *network) {
            continue;
        }
        const std::size_t count = pending_only ? holder.pending.size() : holder.sheddable();
        // Strictly more: with `than` at 3, an address holding 3 is passed over and one holding 4
        // qualifies. On a tie the first address in map order stays.
        if (count > most) {
            most = count;
            greediest = &holder;
        }
    }
    if (!greediest) {
        return std::nullopt;
    }
    if (!greediest->pending.empty()) {
        return *greediest->pending.begin();
    }
    if (pending_only || greediest->idle_hosts.empty()) {
        return std::nullopt;
    }
    return *greediest->idle_hosts.begin();
}

Admission::Decision Admission::admit(Id id, const asio::ip::address& address) {
    Decision decision;
    const asio::ip::address network = network_of(address);
    auto holder = holders_.find(address);
    const std::size_t own_pending = holder == holders_.end() ? 0 : holder->second.pending.size();
    const std::size_t own_sheddable = holder == holders_.end() ? 0 : holder->second.sheddable();

    if (own_pending >= limits_.pending_per_address) {
        decision.reason = "too many unauthenticated connections from this address";
        return decision;
    }
    auto network_count = network_pending_.find(network);
    if (network_count != network_pending_.end() &&
        network_count->second >= limits_.pending_per_network) {
        // The extra one stops shedding from merely swapping places: with 2 pending here, the
        // victim's address needs at least 4, and after the shed and the placement both stand at 3.
        // The newcomer's own address can never qualify.
        decision.shed = victim(own_pending + 1, &network, true);
        if (!decision.shed) {
            decision.reason = "too many unauthenticated connections from this network";
            return decision;
        }
        release(*decision.shed);
    }
    if (slots_.size() >= limits_.max_connections) {
        if (decision.shed) {
            // Room was made already.
        } else if ((decision.shed = victim(own_sheddable + 1, nullptr, false))) {
            release(*decision.shed);
        } else {
            decision.reason = "too many connections";
            return decision;
        }
    }
    place(id, Slot{address, Kind::Pending, false});
    decision.admitted = true;
    return decision;
}

bool Admission::become_host(Id id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) {
        return false;
    }
    if (hosts_of(it->second.address) >= limits_.hosts_per_address) {
        return false;
    }
    // unplace has to undo exactly what place counted, so it gets the old kind and host flag before
    // either changes.
    Slot slot = it->second;
    unplace(id, slot);
    slot.host = true;
    slot.kind = Kind::IdleHost;
    place(id, std::move(slot));
    return true;
}

// The host flag is kept, so a host that turns Busy still counts toward hosts_per_address.
void Admission::set_kind(Id id, Kind kind) {
    auto it = slots_.find(id);
    if (it == slots_.end() || it->second.kind == kind) {
        return;
    }
    Slot slot = it->second;
    unplace(id, slot);
    slot.kind = kind;
    place(id, std::move(slot));
}

void Admission::release(Id id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) {
        return;
    }
    const Slot slot = it->second;
    unplace(id, slot);
    slots_.erase(id);
}

}  // namespace kestrum::tools::relay
