/*
 * Gives the NTFS tests two views of one image: the driver under test, mounted over an ImageVolume,
 * and the ntfs-3g tools run through the shell. The listing and reading helpers close what they
 * open, because a tracked object left open would make the unmount in ~MountedNtfs refuse.
 */
#include "tests/engine/fsdrivers/ntfs/mounted_ntfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "engine/contracts/drive_table.h"
#include "tests/engine/fsdrivers/ntfs/ntfs_test_tools.h"

namespace ntfs_test {

// The volume is declared before fs, so it exists when fs takes its address and outlives it. The
// drive index must be chosen before mounting. Stdout is captured here and in the destructor, and
// gtest allows one such capture at a time, so callers must not hold their own.
MountedNtfs::MountedNtfs(const std::string& image, bool readOnly) : volume(image, readOnly), fs(&volume) {
    fs.driveIndex = driveTableFirstFree();
    testing::internal::CaptureStdout();
    result = fs.mountFS();
    testing::internal::GetCapturedStdout();
}

MountedNtfs::~MountedNtfs() {
    testing::internal::CaptureStdout();
    fs.unMountFSSave();
    testing::internal::GetCapturedStdout();
}

FuseMount::FuseMount(const std::string& image, const std::string& mountPoint) : mountPoint_(mountPoint) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        reason_ = "/dev/fuse is not available";
        return;
    }
    std::string output;
    if (runCommand(
            "mkdir -p " + shellQuote(mountPoint) + " && ntfs-3g " + shellQuote(image) + " " + shellQuote(mountPoint),
            &output) != 0) {
        reason_ = "ntfs-3g cannot mount here: " + output;
        return;
    }
    mounted_ = true;
}

void FuseMount::unmount() {
    // Clearing the flag makes a second call, such as the destructor's after an explicit unmount,
    // do nothing.
    if (mounted_) runCommand("umount " + shellQuote(mountPoint_) + " || fusermount3 -u " + shellQuote(mountPoint_));
    mounted_ = false;
}

std::string tool(const std::string& command) {
    std::string output;
    // ASSERT needs a void function, so a failure is recorded and the output still returned.
    EXPECT_EQ(runCommand("LC_ALL=C.UTF-8 " + command, &output), 0) << command << "\n" << output;
    return output;
}

std::set<std::string> lines(const std::string& text) {
    std::set<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line != "." && line != "..") result.insert(line);
    }
    return result;
}

std::set<std::string> listNames(iNTFS& fs, const std::string& directory, const char* pattern) {
    std::set<std::string> names;
    iDirectoryObject* search = fs.findOpenTracked(directory.c_str(), pattern);
    EXPECT_NE(search, nullptr) << directory;
    if (!search) return names;
    while (fs.findNextFile(search)) names.insert(search->getFileName());
    fs.findCloseTracked(search);
    return names;
}

std::string readAll(iNTFS& fs, const std::string& path) {
    iFileObject* file = fs.openFileTracked(path.c_str(), kOpenRead);
    EXPECT_NE(file, nullptr) << path;
    if (!file) return {};
    std::string content;
    char chunk[70000];
    // A read error ends the loop as the end of the file does, returning what was read so far.
    int32_t got = 0;
    while (file->read(chunk, sizeof chunk, &got) == 0 && got > 0) content.append(chunk, got);
    fs.closeFileTracked(file);
    return content;
}

}  // namespace ntfs_test
