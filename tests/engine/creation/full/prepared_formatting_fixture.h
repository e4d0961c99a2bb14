#pragma once

// A prepared image that is undone whatever the test did: detach, and when
// that fails, every loop device of the image is unmounted and cleared and the
// workspace removed.

#include <filesystem>
#include <memory>
#include <string>

#include "engine/creation/prepared_tvc_file_system.h"
#include "tests/support/loop_mount.h"

namespace tessarine::creation_test {

inline std::string skipReasonForLoops() {
    if (geteuid() != 0) return "needs root to attach loop devices";
    if (access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
    if (!testing::programExists("losetup")) return "needs losetup";
    return {};
}

// What `losetup -j` lists for the file: nothing once everything is undone.
inline std::string loopsBackedBy(const std::string& image) {
    std::string listed;
    testing::runProgram({"losetup", "-j", image}, &listed);
    return listed;
}

class PreparedImage {
public:
    explicit PreparedImage(uint64_t size) : prepared_(PreparedTVCFileSystem::makeWorkspace(size)) {
        root_ = prepared_->root();
        image_ = prepared_->image();
    }
    ~PreparedImage() {
        try {
            prepared_->detach();
            return;
        } catch (...) {
        }
        std::string listed = loopsBackedBy(image_);
        for (size_t at = listed.find("/dev/loop"); at != std::string::npos; at = listed.find("/dev/loop", at + 1)) {
            const std::string device = listed.substr(at, listed.find(':', at) - at);
            testing::runProgram({"umount", device});
            testing::runProgram({"losetup", "-d", device});
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    PreparedImage(const PreparedImage&) = delete;
    PreparedImage& operator=(const PreparedImage&) = delete;

    PreparedTVCFileSystem* operator->() { return prepared_.get(); }
    PreparedTVCFileSystem& operator*() { return *prepared_; }
    const std::string& root() const { return root_; }
    const std::string& image() const { return image_; }

private:
    std::unique_ptr<PreparedTVCFileSystem> prepared_;
    std::string root_, image_;
};

}  // namespace tessarine::creation_test
