#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace kestrum::tools::relay {

struct AdmissionLimits {
    std::size_t max_connections = 256;
    // Connections that have not yet become a host or a paired viewer.
    std::size_t pending_per_address = 8;
    std::size_t pending_per_network = 64;  // per /24 for IPv4, per /64 for IPv6
    std::size_t hosts_per_address = 8;
};

// The network an address belongs to for the per-network shares: its /24 (IPv4, IPv4-mapped
// IPv6 included) or its /64 (IPv6).
asio::ip::address network_of(const asio::ip::address& address);

// Who holds the relay's connection slots. The slots are shared fairly between source
// addresses: a newcomer whose address holds fewer slots than the greediest one makes room by
// shedding the greediest address's oldest connection that is not yet doing anything useful
// (first one still unauthenticated, else an idle host). Paired hosts and viewers are never
// shed. Only the event loop's thread uses it.
class Admission {
  public:
    using Id = std::uint64_t;  // ascending: a smaller one is older
    enum class Kind { Pending, IdleHost, Busy };

    struct Decision {
        bool admitted = false;
        std::optional<Id> shed;   // to be closed at once; its slot is already released
        const char* reason = "";  // when not admitted
    };

    explicit Admission(AdmissionLimits limits) : limits_(limits) {}

    Decision admit(Id id, const asio::ip::address& address);
    // Whether the connection, now authenticated as a host, stays within its address's host
    // share; if so it counts as an idle host from now on.
    bool become_host(Id id);
    // An idle host or a viewer joined to a pairing (Busy), or an idle host again.
    void set_kind(Id id, Kind kind);
    // The slot is free again. Releasing twice, or an unknown id, does nothing.
    void release(Id id);

    bool holds(Id id) const { return slots_.contains(id); }
    std::size_t held() const { return slots_.size(); }
    std::size_t pending_of(const asio::ip::address& address) const;
    std::size_t hosts_of(const asio::ip::address& address) const;

  private:
    struct Slot {
        asio::ip::address address;
        Kind kind;
        bool host;
    };
    struct Holder {
        std::set<Id> pending;
        std::set<Id> idle_hosts;
        std::size_t busy = 0;
        std::size_t hosts = 0;
        std::size_t sheddable() const { return pending.size() + idle_hosts.size(); }
    };

    void place(Id id, Slot slot);
    void unplace(Id id, const Slot& slot);
    // The oldest sheddable connection of the address holding the most, if that address holds
    // more than `than` (and, with `network`, only among that network's addresses).
    std::optional<Id> victim(std::size_t than, const asio::ip::address* network,
                             bool pending_only) const;

    AdmissionLimits limits_;
    std::unordered_map<Id, Slot> slots_;
    std::map<asio::ip::address, Holder> holders_;
    std::map<asio::ip::address, std::size_t> network_pending_;
};

}  // namespace kestrum::tools::relay
