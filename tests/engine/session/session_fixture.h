/*
 * Builds a storage file, fills it and hands its path to a test. FilledStorage first makes an empty
 * archive or container, then passes its path to fill, which opens it with the password it was made
 * with and writes the content through writeThroughEngine. The engine handle is closed before the
 * constructor returns, so a test opens the finished file anew. A failing engine call surfaces as a
 * std::runtime_error.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/archive/archive_services.h"
#include "engine/container/api/storage_api.h"
#include "engine/contracts/archive_services.h"
#include "tests/engine/archive/archive_fs_fixture.h"
#include "tests/engine/interface/support/container_fixture.h"

// Storages holding "/docs/a.bin" (the pattern below) and "/empty.txt", written
// through the engine's storage API below every edition gate: a TVA archive and
// TVC containers holding FAT, exFAT and NTFS.
namespace session_test {

// The shifted index keeps neighbouring 512-byte blocks apart: byte 0 is 7, while byte 512 is 7 ^ 1
// = 6. Without it the bytes would repeat every 256; with it they repeat every 128 KiB.
inline std::vector<uint8_t> pattern(size_t count, uint8_t seed = 7) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t((i * 131 + seed) ^ (i >> 9));
    return bytes;
}

inline constexpr size_t kFileBytes = 300 * 1024;

// Writes at most 65536 bytes a turn and moves on by what the engine took, so a short write is
// continued. The 307200 bytes of "/docs/a.bin" take four full chunks and one of 45056. Empty input
// skips the loop and leaves an empty file.
inline void writeThroughEngine(int32_t handle, const char* path, const std::vector<uint8_t>& bytes) {
    int32_t file = storage_apple_openFile(handle, path, 0x42);
    if (file < 0) throw std::runtime_error("fixture file");
    for (size_t done = 0; done < bytes.size();) {
        uint32_t chunk = uint32_t(std::min<size_t>(bytes.size() - done, 65536));
        int32_t wrote = storage_apple_writeFile(file, bytes.data() + done, 0, chunk);
        if (wrote <= 0) throw std::runtime_error("fixture write");
        done += size_t(wrote);
    }
    storage_apple_closeFile(file);
}

// Files written beside the usual two, as (path, bytes), into "/docs" or the root.
using ExtraFiles = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The directory comes first because "/docs/a.bin" and extras may lie in it.
inline void fill(const std::string& path, const ExtraFiles& extra) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    int32_t handle = storage_apple_open(fd, "pw", 0, nullptr);
    if (handle < 0) throw std::runtime_error("fixture open");
    if (storage_apple_createDirectory(handle, "/docs") != 0) throw std::runtime_error("fixture directory");
    writeThroughEngine(handle, "/docs/a.bin", pattern(kFileBytes));
    writeThroughEngine(handle, "/empty.txt", {});
    for (const auto& [name, bytes] : extra) writeThroughEngine(handle, name.c_str(), bytes);
    if (storage_apple_close(handle) != 0) throw std::runtime_error("fixture close");
    ::close(fd);
}

enum class Kind { archive, fat, exfat, ntfs };

// One filled storage file, removed when it goes.
class FilledStorage {
public:
    explicit FilledStorage(Kind kind, const ExtraFiles& extra = {}) {
        storage_setArchiveServices(tvaArchiveServices());
        using Volume = interface_test::FixtureContainer::Volume;
        if (kind == Kind::archive) {
            // The store is released at once, before its bytes are copied to disk for fill to open
            // by path.
            archive_test::cMemoryFile memory;
            archive_test::createStore(memory, "pw").reset();
            archivePath_ = interface_test::temporaryPath("tessarine-archive");
            interface_test::writeFile(archivePath_, memory.bytes);
        } else {
            Volume volume = kind == Kind::fat ? Volume::fat : kind == Kind::exfat ? Volume::exfat : Volume::ntfs;
            container_ = std::make_unique<interface_test::FixtureContainer>("pw", false, volume, 4 * 1024 * 1024);
        }
        fill(path(), extra);
    }
    ~FilledStorage() {
        if (!archivePath_.empty()) unlink(archivePath_.c_str());
    }
    FilledStorage(const FilledStorage&) = delete;
    FilledStorage& operator=(const FilledStorage&) = delete;

    const std::string& path() const { return container_ ? container_->path() : archivePath_; }

private:
    std::unique_ptr<interface_test::FixtureContainer> container_;
    std::string archivePath_;
};

}  // namespace session_test
