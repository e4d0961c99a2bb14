#pragma once

// A prepared image that is undone whatever the test did: detach, and when
// that fails, every loop device of the image is unmounted and cleared and the
// workspace removed.

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/creation/prepared_tvc_file_system.h"
#include "tests/support/loop_mount.h"

namespace tessarine::creation_test {

inline std::string skipReasonForLoops() {
    if (geteuid() != 0) return "needs root to attach loop devices";
    if (access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
    if (!testing::programExists("losetup")) return "needs losetup";
    return {};
}

// The loop devices losetup lists with the file as their backing file, also
// once the file is gone: the kernel then names it with " (deleted)", which
// `losetup -j` no longer matches. Nothing once everything is undone.
inline std::vector<std::string> loopsBackedBy(const std::string& image) {
    std::error_code ignored;
    const std::string real = std::filesystem::weakly_canonical(image, ignored).string();
    std::string listed;
    testing::runProgram({"losetup", "--list", "--noheadings", "--output", "NAME,BACK-FILE"}, &listed);
    std::vector<std::string> devices;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
        const size_t gap = line.find(' ');
        const size_t file = line.find_first_not_of(' ', gap);
        if (file == std::string::npos) continue;
        const std::string backing = line.substr(file);
        if (backing == real || backing == real + " (deleted)") devices.push_back(line.substr(0, gap));
    }
    return devices;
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
        for (const std::string& device : loopsBackedBy(image_)) {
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
