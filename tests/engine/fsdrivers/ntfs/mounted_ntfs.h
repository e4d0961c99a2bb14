#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/fsdrivers/ntfs/intfs.h"
#include "tests/engine/fsdrivers/ntfs/image_volume.h"
#include "tests/engine/fsdrivers/ntfs/ntfs_test_tools.h"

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

// A suite over one image that `Suite::kScript` (Python, the mount's root as
// its argument) fills through an ntfs-3g mount; skipped where ntfs-3g cannot
// mount here.
template <class Suite>
class NtfsScriptedImageSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::string image = dir_->path("filled.img");
        ASSERT_TRUE(makeNtfs(image, 8));
        FuseMount fuse(image, dir_->path("mnt"));
        if (!fuse.mounted()) {
            skipReason_ = fuse.reason();
            return;
        }
        std::string output;
        ASSERT_EQ(runCommand("python3 -c " + shellQuote(Suite::kScript) + " " + shellQuote(dir_->path("mnt")), &output),
                  0)
            << output;
        fuse.unmount();
        image_ = image;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        ASSERT_FALSE(image_.empty());
    }

    static inline TempDir* dir_ = nullptr;
    static inline std::string image_;
    static inline std::string skipReason_;
};

// Runs a Debian NTFS tool with UTF-8 names; a failure fails the test.
std::string tool(const std::string& command);

// The lines of a tool's output, without the "." and ".." ntfsls shows below the root.
std::set<std::string> lines(const std::string& text);

std::set<std::string> listNames(iNTFS& fs, const std::string& directory, const char* pattern = "*");
std::string readAll(iNTFS& fs, const std::string& path);

}  // namespace ntfs_test
