#pragma once

#include <set>
#include <string>

#include "engine/fsdrivers/ntfs/intfs.h"
#include "tests/engine/fsdrivers/ntfs/image_volume.h"

namespace ntfs_test {

// An iNTFS over an image file, mounted for the test and unmounted after.
struct MountedNtfs {
    MountedNtfs(const std::string& image, bool readOnly);
    ~MountedNtfs();
    ImageVolume volume;
    iNTFS fs;
    int32_t result;
};

// Mounts `image` through ntfs-3g at `mountPoint` for the lifetime of the
// object; reason() says why not when that cannot be done here.
class FuseMount {
public:
    FuseMount(const std::string& image, const std::string& mountPoint);
    ~FuseMount() { unmount(); }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    void unmount();
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }

private:
    std::string mountPoint_;
    std::string reason_;
    bool mounted_ = false;
};

// Runs a Debian NTFS tool with UTF-8 names; a failure fails the test.
std::string tool(const std::string& command);

// The lines of a tool's output, without the "." and ".." ntfsls shows below the root.
std::set<std::string> lines(const std::string& text);

std::set<std::string> listNames(iNTFS& fs, const std::string& directory, const char* pattern = "*");
std::string readAll(iNTFS& fs, const std::string& path);

}  // namespace ntfs_test
