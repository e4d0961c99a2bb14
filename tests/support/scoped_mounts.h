#pragma once

// Mounts of one test, detached whatever happens. Need root.

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace tessarine::testing {

// A ramfs: a file system that keeps no file flags.
struct ScopedRamfs {
    explicit ScopedRamfs(const std::string& point) : point(point) {
        std::filesystem::create_directories(point);
        mounted = ::mount("ramfs", point.c_str(), "ramfs", 0, nullptr) == 0;
    }
    ~ScopedRamfs() {
        if (mounted) ::umount2(point.c_str(), MNT_DETACH);
    }
    std::string point;
    bool mounted = false;
};

// An overlay in a folder (its layers beside it): a file system whose files
// neither an immutable flag nor a bind can keep unchanged, as its layers
// change them.
class ScopedOverlay {
public:
    // The overlay at `folder`/overlay, its layers in `folder`/lower, upper and work.
    explicit ScopedOverlay(const std::string& folder) : point_(folder + "/overlay") {
        for (const char* name : {"lower", "upper", "work", "overlay"})
            std::filesystem::create_directories(folder + "/" + name);
        const std::string options =
            "lowerdir=" + folder + "/lower,upperdir=" + folder + "/upper,workdir=" + folder + "/work";
        mounted_ = ::mount("overlay", point_.c_str(), "overlay", 0, options.c_str()) == 0;
    }
    ~ScopedOverlay() {
        if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    }
    ScopedOverlay(const ScopedOverlay&) = delete;
    ScopedOverlay& operator=(const ScopedOverlay&) = delete;

    bool mounted() const { return mounted_; }
    std::string file(const std::string& name) const { return point_ + "/" + name; }

private:
    std::string point_;
    bool mounted_ = false;
};

}  // namespace tessarine::testing
