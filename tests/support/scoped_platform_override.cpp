/*
 * Answers the platform calls from settings shared by the whole process, which an override object
 * writes when made and returns to their defaults when destroyed. The access count belongs to no
 * override and carries on across them.
 */
#include "tests/support/scoped_platform_override.h"

#include <mutex>

namespace tessarine::fskit {
namespace {

// Guards the three variables below; it is not recursive, so no function here may call another
// while holding it.
std::mutex platformMutex;
std::optional<Platform::Version> versionOverride;
bool securityScopeFails = false;
long activeScopes = 0;

}  // namespace

// Linked ahead of the libraries by the test executables that use them, so the
// shipped definitions are never pulled in.
Platform::Version Platform::osVersion() {
    std::lock_guard lock(platformMutex);
    return versionOverride.value_or(reportedVersion);
}

bool Platform::startAccessingSecurityScopedResource(const std::string&) {
    std::lock_guard lock(platformMutex);
    // A refused access is not counted.
    if (securityScopeFails) return false;
    ++activeScopes;
    return true;
}

void Platform::stopAccessingSecurityScopedResource(const std::string&) {
    std::lock_guard lock(platformMutex);
    // A stop with nothing started leaves the count at 0 rather than -1.
    if (activeScopes > 0) --activeScopes;
}

long securityScopedAccessCount() {
    std::lock_guard lock(platformMutex);
    return activeScopes;
}

ScopedPlatformOverride::ScopedPlatformOverride(std::optional<Platform::Version> version, bool scopeFails) {
    std::lock_guard lock(platformMutex);
    versionOverride = version;
    securityScopeFails = scopeFails;
}

ScopedPlatformOverride::~ScopedPlatformOverride() {
    std::lock_guard lock(platformMutex);
    versionOverride.reset();
    securityScopeFails = false;
}

}  // namespace tessarine::fskit
