#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/container/api/storage_api.h"
#include "tests/engine/container/storage/fake_fat.h"

namespace storage_test {

// A temporary file the test opens by descriptor as often as it likes.
class TempFile {
public:
    TempFile() {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/tessarine-storage-XXXXXX";
        const int fd = mkstemp(path_.data());
        if (fd < 0) throw std::runtime_error("temporary file");
        ::close(fd);
    }
    ~TempFile() {
        for (int fd : fds_) ::close(fd);
        unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // A new descriptor on the file, closed with the object.
    int open(int flags = O_RDWR) {
        const int fd = ::open(path_.c_str(), flags | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("open " + path_);
        fds_.push_back(fd);
        return fd;
    }
    const std::string& path() const { return path_; }
    uint64_t size() const {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(size());
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = pread(fd, out.data(), out.size(), 0);
        ::close(fd);
        if (got != ssize_t(out.size())) throw std::runtime_error("short read");
        return out;
    }

private:
    std::string path_;
    std::vector<int> fds_;
};

// Creates a container through the storage API (formatted by the stand-in
// FAT driver) and closes it again.
inline void createContainer(TempFile& file, const char* password, uint64_t dataBytes) {
    TestDrivers drivers;
    const uint8_t seed[32] = {1, 2, 3};
    const int32_t handle = storage_apple_create(file.open(), password, seed, sizeof seed, dataBytes, nullptr);
    if (handle < 0 || storage_apple_close(handle) != 0) throw std::runtime_error("container creation");
}

}  // namespace storage_test
