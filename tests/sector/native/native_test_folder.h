/*
 * Gives each native test its own scratch directory, with its contents readable as a set of names,
 * and turns a thrown PlatformError into a plain code to compare.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_url.h"
#include "tests/support/interface_support.h"

namespace tessarine::testing {

// A private session folder (mode 0700) of one test, removed afterwards.
class NativeSessionFolder : public TemporaryFolder {
public:
    NativeSessionFolder()
        : TemporaryFolder((std::filesystem::temp_directory_path() / "tessarine-native-XXXXXX").string()) {
        // Checked before the chmod, because an empty path means that no folder was made.
        if (path().empty()) throw std::runtime_error("mkdtemp failed");
        ::chmod(path().c_str(), 0700);
    }
    StorageURL url() const { return StorageURL::fileURL(path()); }
    StorageURL fileURL(const std::string& name) const { return StorageURL::fileURL(file(name)); }
    std::set<std::string> names() const {
        std::set<std::string> out;
        // Lists one level only, without the dot entries; the set makes a comparison independent of
        // directory order.
        for (const auto& entry : std::filesystem::directory_iterator(path())) out.insert(entry.path().filename());
        return out;
    }
};

// The POSIX code of what `body` throws, 0 when it throws nothing.
template <class Body>
int posixCodeOf(Body&& body) {
    try {
        body();
    } catch (const PlatformError& error) {
        // A wrong domain fails the test, but the code is still returned; other exception types
        // pass through.
        EXPECT_EQ(error.errorDomain(), kPOSIXErrorDomain);
        return error.errorCode();
    }
    return 0;
}

}  // namespace tessarine::testing
