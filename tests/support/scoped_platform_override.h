#pragma once

// The running system as the test executables that use this header see it:
// the Platform::osVersion and security-scoped access calls of
// scoped_platform_override.cpp take the place of the shipped ones at link
// time. They answer as shipped code does, count the accesses, and report
// another version or refuse access while a ScopedPlatformOverride lives.

#include <optional>

#include "platform/fskit/file_system.h"

namespace tessarine::fskit {

// Accesses started and not yet stopped.
long securityScopedAccessCount();

// Reports `version` (none: the shipped one) and, when asked, refuses every
// security-scoped access for its lifetime.
class ScopedPlatformOverride {
public:
    ScopedPlatformOverride(std::optional<Platform::Version> version, bool securityScopeFails);
    ~ScopedPlatformOverride();
    ScopedPlatformOverride(const ScopedPlatformOverride&) = delete;
    ScopedPlatformOverride& operator=(const ScopedPlatformOverride&) = delete;
};

}  // namespace tessarine::fskit
