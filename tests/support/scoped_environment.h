#pragma once

// Environment variables changed for one scope: tests point the code under
// test (and the programs it spawns) at folders of their own.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessarine::testing {

// Each variable gets back, when the object goes, what it had before its first
// change here: its old value, or no value at all.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    // One variable, set to `value` or unset when `value` is null.
    ScopedEnvironment(const std::string& name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    // Sets `name` to `value`, or unsets it when there is no value.
    void set(const std::string& name, const char* value);
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tessarine::testing
