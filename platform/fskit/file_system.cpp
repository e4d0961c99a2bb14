#include "platform/fskit/file_system.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessarine::fskit {

namespace {
std::mutex platformMutex;
std::optional<Platform::Version> versionOverride;
bool securityScopeFails = false;
long activeScopes = 0;
}  // namespace

Platform::Version Platform::osVersion() {
    std::lock_guard lock(platformMutex);
    return versionOverride.value_or(Version{27, 0});
}

bool Platform::isAtLeast(int major, int minor) {
    Version v = osVersion();
    return v.major > major || (v.major == major && v.minor >= minor);
}

bool Platform::startAccessingSecurityScopedResource(const std::string&) {
    std::lock_guard lock(platformMutex);
    if (securityScopeFails) return false;
    ++activeScopes;
    return true;
}

void Platform::stopAccessingSecurityScopedResource(const std::string&) {
    std::lock_guard lock(platformMutex);
    if (activeScopes > 0) --activeScopes;
}

long Platform::securityScopedAccessCount() {
    std::lock_guard lock(platformMutex);
    return activeScopes;
}

Platform::ScopedOverride::ScopedOverride(std::optional<Version> version, bool scopeFails) {
    std::lock_guard lock(platformMutex);
    versionOverride = version;
    securityScopeFails = scopeFails;
}

Platform::ScopedOverride::~ScopedOverride() {
    std::lock_guard lock(platformMutex);
    versionOverride.reset();
    securityScopeFails = false;
}

}  // namespace tessarine::fskit
