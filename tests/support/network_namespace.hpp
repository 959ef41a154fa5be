#pragma once

#include <string>
#include <string_view>

namespace kestrum::testing {

// A network namespace of the test's own, joined to this one by a veth pair: `outside` is the
// address of this end, `inside` that of the namespace's end. Each test process takes a /30 of
// its own, picked by its process ID, so that tests running side by side (and other runs on the
// same machine) do not meet. Deleting the namespace takes the veth pair with it. Needs root;
// where it cannot be made, ready() is false and why_not() tells what the `ip` commands said.
class NetworkNamespace {
  public:
    // `tag`: a few letters that tell whose namespace and links these are (names stay short:
    // an interface name holds at most 15 characters).
    explicit NetworkNamespace(std::string_view tag);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    const std::string& outside() const { return outside_; }
    const std::string& inside() const { return inside_; }
    const std::string& why_not() const { return output_; }

  private:
    bool run(const std::string& command);

    std::string name_;
    std::string outside_;
    std::string inside_;
    std::string output_;
    bool created_ = false;
    bool ready_ = false;
};

}  // namespace kestrum::testing
