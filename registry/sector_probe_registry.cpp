#include "registry/sector_probe_registry.h"

#include <cerrno>
#include <system_error>

#include "base/errors/platform_error.h"
#include "platform/thread/main_thread.h"

namespace tessarine::SectorProbeRegistry {

Uuid currentBootSessionUUID(const char* bootIDPath) {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
    std::optional<std::string> text;
    try {
        text = readBootID(bootIDPath);
    } catch (const std::system_error& error) {
        throw PlatformError::posix(error.code().value());
    }
    if (!text) throw PlatformError::posix(ESTALE);
    const auto uuid = Uuid::parse(*text);
    if (!uuid) throw PlatformError::posix(ESTALE);
    return *uuid;
}

std::optional<BlockDeviceEntry> bsdNameMatching(std::string_view bsdName, const std::string& sysBlockRoot) {
    return blockDeviceNamed(bsdName, sysBlockRoot);
}

bool isValidBSDName(std::string_view name) {
    constexpr std::string_view kPrefix = "loop";
    if (name.size() > 32 || name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
    for (const char c : name.substr(kPrefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace tessarine::SectorProbeRegistry
