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
class NativeSessionFolder {
public:
    NativeSessionFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessarine-native-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::chmod(path_.c_str(), 0700);
    }
    ~NativeSessionFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    StorageURL url() const { return StorageURL::fileURL(path_); }
    StorageURL fileURL(const std::string& name) const { return StorageURL::fileURL(file(name)); }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) out.insert(entry.path().filename());
        return out;
    }

private:
    std::string path_;
};

// The POSIX code of what `body` throws, 0 when it throws nothing.
template <class Body>
int posixCodeOf(Body&& body) {
    try {
        body();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorDomain(), kPOSIXErrorDomain);
        return error.errorCode();
    }
    return 0;
}

}  // namespace tessarine::testing
