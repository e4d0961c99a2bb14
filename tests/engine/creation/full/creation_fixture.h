#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/creation/storage_creation_ownership.h"

namespace tessarine::creation_test {

// A folder of its own on tmpfs (/dev/shm), removed with everything in it.
class ShmFolder {
public:
    ShmFolder() {
        char pattern[] = "/dev/shm/tessarine-creation-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~ShmFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ShmFolder(const ShmFolder&) = delete;
    ShmFolder& operator=(const ShmFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

inline std::vector<uint8_t> contentsOf(const std::string& path) {
    std::vector<uint8_t> bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    uint8_t buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    ::close(fd);
    return bytes;
}

inline void writeWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        }
        ::close(fd);
    }
}

// Records the owner's calls; removeCreated unlinks the named file.
class RecordingOwnership final : public StorageCreationOwnership {
public:
    void begin() override { calls.push_back("begin"); }
    void claim(int, const std::string& fullPath) override {
        calls.push_back("claim");
        claimedPath = fullPath;
    }
    void removeCreated(int, int parentDirectory, const std::string& name) override {
        calls.push_back("removeCreated");
        unlinkat(parentDirectory, name.c_str(), 0);
    }
    void release() override { calls.push_back("release"); }

    std::vector<std::string> calls;
    std::string claimedPath;
};

}  // namespace tessarine::creation_test
