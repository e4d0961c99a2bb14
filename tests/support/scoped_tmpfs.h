#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace tessarine::testing {

// A tmpfs mounted on `point` (made when missing) for one test, detached
// whatever the test left behind; `source` is what the mount table shows.
class ScopedTmpfs {
public:
    ScopedTmpfs(const std::string& point, const std::string& options, unsigned long flags = MS_NOSUID | MS_NODEV,
                const std::string& source = "tessarine-test")
        : point_(point) {
        std::error_code ignored;
        std::filesystem::create_directories(point, ignored);
        mounted_ = ::mount(source.c_str(), point.c_str(), "tmpfs", flags, options.c_str()) == 0;
    }
    ~ScopedTmpfs() { unmount(); }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& point() const { return point_; }
    void unmount() {
        if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

private:
    std::string point_;
    bool mounted_ = false;
};

}  // namespace tessarine::testing
