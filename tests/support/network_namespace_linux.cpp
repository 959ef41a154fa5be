/*
 * Builds the namespace by running `ip` commands one after another, stopping at the first that
 * fails and keeping its output as the reason. Names and addresses derive from the process ID. The
 * destructor deletes the namespace whenever it was added, even if a later command failed.
 */
#include "support/network_namespace.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>

namespace kestrum::testing {
namespace {

// 10.251.0.0/16 holds 16384 subnets of four addresses.
constexpr unsigned kSubnets = 16384;

// Each value of the third octet covers 64 subnets: process 20000 gets subnet 3616, where 3616 / 64
// = 56 and 32 * 4 + 1 = 129, so host 1 is 10.251.56.129.
std::string address_in(unsigned subnet, unsigned host) {
    return "10.251." + std::to_string(subnet / 64) + "." + std::to_string(subnet % 64 * 4 + host);
}

}  // namespace

NetworkNamespace::NetworkNamespace(std::string_view tag) {
    const auto pid = static_cast<unsigned>(::getpid());
    const std::string id = std::string(tag) + std::to_string(pid);
    name_ = "kestrum-" + id;
    outside_ = address_in(pid % kSubnets, 1);
    inside_ = address_in(pid % kSubnets, 2);
    const std::string here = id + "o";
    const std::string there = id + "i";
    if (!run("ip netns add " + name_)) {
        return;
    }
    created_ = true;
    // The inner end gets its address after the move, because changing namespace drops an
    // interface's addresses.
    ready_ = run("ip link add " + here + " type veth peer name " + there) &&
             run("ip link set " + there + " netns " + name_) &&
             run("ip addr add " + outside_ + "/30 dev " + here) &&
             run("ip link set " + here + " up") &&
             run("ip netns exec " + name_ + " ip addr add " + inside_ + "/30 dev " + there) &&
             run("ip netns exec " + name_ + " ip link set " + there + " up") &&
             run("ip netns exec " + name_ + " ip link set lo up");
}

NetworkNamespace::~NetworkNamespace() {
    if (created_) {
        run("ip netns del " + name_);
    }
}

bool NetworkNamespace::run(const std::string& command) {
    // Errors arrive on stderr, so it is merged into the pipe that is read.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        output_ += command + ": cannot be started\n";
        return false;
    }
    std::string said;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
        said += chunk.data();
    }
    const int status = ::pclose(pipe);
    // A failing pclose (-1) counts as a failed command too; the output of a successful one is
    // dropped.
    if (status != 0) {
        output_ += command + ": " + (said.empty() ? "failed\n" : said);
        return false;
    }
    return true;
}

}  // namespace kestrum::testing
