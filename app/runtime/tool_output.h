#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/values/uuid.h"

namespace tessarine {

// One attached disk image, or one module mount, as the volume manager reads it.
struct AttachedImage {
    std::optional<std::string> path;
    std::optional<std::string> device;
    std::optional<std::string> mountPoint;
    std::optional<bool> readOnly;
    friend bool operator==(const AttachedImage&, const AttachedImage&) = default;
};

// One mount of the file-system module as the mount table lists it.
struct ExistingFSKitMount {
    std::string source;
    std::string mountPoint;
    bool readOnly = false;
    friend bool operator==(const ExistingFSKitMount&, const ExistingFSKitMount&) = default;
};

// Why an unmount did not go through: the reason as the unmount tools word
// it, and whether the unmount outlived its time-out.
struct UnmountFailure {
    std::string reason;
    bool timedOut = false;
    friend bool operator==(const UnmountFailure&, const UnmountFailure&) = default;
};

// One leftover mount of a legacy cloud mount scheme.
struct LegacyCloudNamespaceMount {
    Uuid volumeID;
    std::string mountPoint;
    friend bool operator==(const LegacyCloudNamespaceMount&, const LegacyCloudNamespaceMount&) = default;
};

inline constexpr std::string_view kLegacyCloudNamespaceScheme = "tessarine-cloud-volume://mount/";
inline constexpr std::string_view kLegacyCloudObjectScheme = "tessarine-cloud://mount/";

// The last non-empty line of a tool's output, split at line feeds ("" when
// there is none).
std::string lastOutputLine(std::string_view output);

// The last three failure lines among the last 40 lines of the module's log.
std::vector<std::string> extensionFailureLines(const std::string& logPath);
std::vector<std::string> extensionFailureLinesOfText(std::string_view log);

// The leftover mounts of a legacy cloud scheme among the module's mounts:
// those whose source is the scheme's prefix and a volume identifier.
std::vector<LegacyCloudNamespaceMount> legacyCloudMounts(const std::vector<ExistingFSKitMount>& mounts,
                                                         std::string_view schemePrefix);

}  // namespace tessarine
