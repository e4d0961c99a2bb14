#pragma once

// Storages over volumes formatted by Debian's tools (mkfs.fat, mkfs.exfat,
// mkntfs) inside plaintext containers, and an archive, for tests that read
// them the way a file-system front end does.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/container/api/storage_api.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"

namespace image_storage {

enum class Format { fat16, fat32, exfat, ntfs };

inline const char* formatName(Format format) {
    switch (format) {
        case Format::fat16:
            return "FAT16";
        case Format::fat32:
            return "FAT32";
        case Format::exfat:
            return "exFAT";
        case Format::ntfs:
            return "NTFS";
    }
    return "?";
}

// The tool that formats an image of the format, or empty when it is missing.
inline std::string missingTool(Format format) {
    const char* tool = format == Format::exfat ? "mkfs.exfat" : format == Format::ntfs ? "mkntfs" : "mkfs.fat";
    return tessarine::testing::programExists(tool) ? std::string() : std::string(tool) + " is not installed";
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path);
    uint8_t chunk[65536];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + got);
    ::close(fd);
    return bytes;
}

// Formats a fresh image file of `size` (truncate's notation); by default the
// size suits each format's smallest volume.
inline void formatImage(Format format, const std::string& image, const char* size = nullptr) {
    using tessarine::testing::runProgram;
    if (!size) size = format == Format::fat32 ? "36M" : "8M";
    if (runProgram({"truncate", "-s", size, image}) != 0) throw std::runtime_error("truncate " + image);
    std::vector<std::string> command;
    switch (format) {
        case Format::fat16:
            command = {"mkfs.fat", "-F", "16", "-s", "1", image};
            break;
        case Format::fat32:
            command = {"mkfs.fat", "-F", "32", "-s", "1", image};
            break;
        case Format::exfat:
            command = {"mkfs.exfat", image};
            break;
        case Format::ntfs:
            command = {"mkntfs", "-F", "-q", "-Q", "-s", "512", image};
            break;
    }
    if (runProgram(command) != 0) throw std::runtime_error(command[0] + " failed");
}

// A container whose volume holds the bytes of an image file (zero after it).
class ImageContainer {
public:
    ImageContainer(const std::string& containerPath, const std::string& image, const char* password) {
        const int imageFd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        if (imageFd < 0) throw std::runtime_error("open " + image);
        const off_t imageBytes = ::lseek(imageFd, 0, SEEK_END);
        container_ = std::make_unique<tessarine::testing::PlaintextContainer>(
            containerPath, uint64_t(imageBytes) + 1024 * 1024, password,
            [&](uint64_t sector, uint8_t* plain, uint64_t count) {
                std::memset(plain, 0, count * 512);
                if (::pread(imageFd, plain, count * 512, off_t(sector * 512)) < 0)
                    throw std::runtime_error("read " + image);
            });
        ::close(imageFd);
    }
    const std::string& path() const { return container_->path(); }

private:
    std::unique_ptr<tessarine::testing::PlaintextContainer> container_;
};

// Writes files and directories into a storage file through the engine.
class EngineWriter {
public:
    explicit EngineWriter(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        handle_ = fd_ < 0 ? -1 : storage_apple_open(fd_, "pw", 0, nullptr);
        if (handle_ < 0) throw std::runtime_error("writable open of " + path);
    }
    ~EngineWriter() {
        if (handle_ >= 0) storage_apple_close(handle_);
        if (fd_ >= 0) ::close(fd_);
    }
    EngineWriter(const EngineWriter&) = delete;
    EngineWriter& operator=(const EngineWriter&) = delete;

    void directory(const char* path) {
        if (storage_apple_createDirectory(handle_, path) != 0) throw std::runtime_error(std::string("mkdir ") + path);
    }
    void file(const char* path, const std::vector<uint8_t>& bytes) {
        session_test::writeThroughEngine(handle_, path, bytes);
    }

private:
    int fd_ = -1;
    int32_t handle_ = -1;
};

}  // namespace image_storage
