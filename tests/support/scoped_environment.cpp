/*
 * Changes variables of the whole process and keeps in saved_ what each held before, which the
 * destructor writes back.
 */
#include "tests/support/scoped_environment.h"

#include <cstdlib>

namespace tessarine::testing {

ScopedEnvironment::ScopedEnvironment(const std::string& name, const char* value) { set(name, value); }

ScopedEnvironment::~ScopedEnvironment() {
    for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
        if (saved->second)
            ::setenv(saved->first.c_str(), saved->second->c_str(), 1);
        else
            ::unsetenv(saved->first.c_str());
    }
}

void ScopedEnvironment::set(const std::string& name, const char* value) {
    // Only the first change remembers: later ones must not save a value of this scope's own.
    bool known = false;
    // With a variable unset at first, then set to "a" and to "b", the single entry stays nullopt
    // and the destructor unsets it.
    for (const auto& saved : saved_) known = known || saved.first == name;
    if (!known) {
        const char* old = std::getenv(name.c_str());
        // The text is copied because setenv may invalidate the pointer from getenv. An empty old
        // value is kept apart from an unset one.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value)
        ::setenv(name.c_str(), value, 1);
    else
        ::unsetenv(name.c_str());
}

void ScopedEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
    set(name, value ? value->c_str() : nullptr);
}

}  // namespace tessarine::testing
