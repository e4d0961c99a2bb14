#pragma once

// Where the cloud domain lives: one folder below the mount root that holds a
// read-only cloud namespace volume per connected provider.

#include <string>
#include <string_view>

namespace tessarine {

inline constexpr std::string_view kCloudDomainIdentifier = "tvm-clouds-v2";
inline constexpr std::string_view kCloudDomainDisplayName = "Tessarine Clouds";

inline std::string cloudDomainFolder(std::string_view mountRoot) {
    return std::string(mountRoot) + "/" + std::string(kCloudDomainDisplayName);
}

}  // namespace tessarine
