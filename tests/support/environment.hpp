#pragma once

#include <optional>
#include <string>

namespace kestrum::testing {

// Sets (or with nullopt removes) an environment variable for the life of the object and puts
// the old value back afterwards.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value);
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment();

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The raw setters behind it; values are UTF-8.
void set_environment(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> get_environment(const std::string& name);

}  // namespace kestrum::testing
