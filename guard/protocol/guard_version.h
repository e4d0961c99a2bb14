#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

// The two versions the protection service carries: the build, which decides
// whether one copy is newer than another, and the marketing version shown to
// people. The application reads them from "tessarine-guard --version".
struct StorageGuardVersion {
    std::string build;
    std::string marketing;

    friend bool operator==(const StorageGuardVersion&, const StorageGuardVersion&) = default;
};

// This build's versions: both are the project's version.
StorageGuardVersion storageGuardBuildVersion();

// "tessarine-guard <marketing> (build <build>)": the one line of --version.
std::string storageGuardVersionLine(const StorageGuardVersion& version);
// The versions of such a line (trailing white space ignored); none for any other text.
std::optional<StorageGuardVersion> parseStorageGuardVersionLine(std::string_view line);

}  // namespace tessarine
