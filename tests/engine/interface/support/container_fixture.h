/*
 * Builds containers on disk for tests with the engine's own creation code and removes their files
 * afterwards. FixtureContainer makes the temporary files, lets the engine create the container,
 * saves the header and a backup of it, and then copies in a volume image made by an external tool.
 * The layout that the engine reports is kept for tests to compare against. Setup steps that are
 * found to fail throw runtime_error, so a test does not go on with a half-made container.
 */
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/container/channels/file_channel.h"
#include "engine/container/engine_status.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/keymaterial/seed_pool.h"
#include "engine/container/storage/tv_container.h"
#include "engine/container/volume/container_creation.h"
#include "engine/container/volume/helper_context.h"
#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/container/cipher_types.h"
#include "engine/crypto/container/registered_library.h"
#include "tests/support/quick_xts_creator.h"

// A small container made in the test: a password, optionally one key file,
// and optionally a volume made by mkfs.fat, mkfs.exfat or mkntfs as its contents.
namespace interface_test {

// Creates an empty file, not just a name, so the name is already taken on return; the caller has
// to unlink it.
inline std::string temporaryPath(const char* stem) {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkstemp overwrites the six X characters in place, which is
    // why it gets the string's own buffer.
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("temporary file");
    ::close(fd);
    return path;
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure too, so a file is not left partly filled without notice.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) throw std::runtime_error(path);
    ::close(fd);
}

class FixtureContainer {
public:
    static constexpr uint64_t kBytes = 2 * 1024 * 1024;
    enum class Volume { none, fat, exfat, ntfs };

    FixtureContainer(const char* password, bool withKeyFile, bool withFat)
        : FixtureContainer(password, withKeyFile, withFat ? Volume::fat : Volume::none, kBytes) {}
    FixtureContainer(const char* password, bool withKeyFile, Volume volume, uint64_t bytes)
        : path_(temporaryPath("tessarine-open")) {
        // Static because its address is handed to the registry: the object has to stay valid after
        // this constructor returns, and later fixtures register the same one.
        static CipherCrtLib library;
        cipher_register_library(&library);
        if (withKeyFile) {
            keyPath_ = temporaryPath("tessarine-key");
            std::vector<uint8_t> key(300);
            // The fixed seed gives the same 300 key bytes on every run.
            std::mt19937 rng(5);
            for (auto& b : key) b = uint8_t(rng());
            writeFile(keyPath_, key);
        }
        create(password, volume, bytes);
    }
    ~FixtureContainer() {
        unlink(path_.c_str());
        // The path is empty when no key file was asked for, and then there is nothing to remove.
        if (!keyPath_.empty()) unlink(keyPath_.c_str());
        unlink(backupPath_.c_str());
    }
    // A copy would name the same files, and whichever object went first would delete them under
    // the other.
    FixtureContainer(const FixtureContainer&) = delete;
    FixtureContainer& operator=(const FixtureContainer&) = delete;

    const std::string& path() const { return path_; }
    const std::string& keyPath() const { return keyPath_; }
    uint64_t dataOffset() const { return dataOffset_; }
    uint64_t dataSize() const { return dataSize_; }
    uint32_t mode() const { return mode_; }
    // The header backup written when the container was made.
    const std::string& backupPath() const { return backupPath_; }

    // Writes another computer's in-use mark.
    void mark(const char* name) const {
        int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        cFileChannel channel(fd, false, true, path_.c_str());
        if (setBusiedName(&channel, name, -1) < 0) throw std::runtime_error("mark");
    }

private:
    void create(const char* password, Volume volume, uint64_t bytes) {
        // The pool is fed before creation starts. The generator's seed is fixed, so these 512
        // bytes are the same on every run.
        std::vector<uint8_t> seed(512);
        std::mt19937 rng(11);
        for (auto& b : seed) b = uint8_t(rng());
        seed_pool_add(seed.data(), uint32_t(seed.size()));
        // The temporary file is still empty, so it is stretched to its full size before the engine
        // gets a channel on it.
        if (truncate(path_.c_str(), off_t(bytes)) != 0) throw std::runtime_error("size");
        cFileChannel channel(::open(path_.c_str(), O_RDWR | O_CLOEXEC), false, true, path_.c_str());
        std::unique_ptr<cFileChannel> keyChannel;
        // The list and the key channel are declared ahead of the creator, which is given their
        // addresses. Locals are destroyed in reverse order, so both outlive it.
        iChannel* keyList[1] = {};
        QuickXtsCreator creator(password, bytes, "open fixture");
        if (!keyPath_.empty()) {
            keyChannel = std::make_unique<cFileChannel>(::open(keyPath_.c_str(), O_RDONLY | O_CLOEXEC), true, true,
                                                        keyPath_.c_str());
            keyList[0] = keyChannel.get();
            creator.setKeyFiles(keyList, 1);
        }
        cMemBlockT<TVHelperContext> block;
        TVHelperContext* context = block.get();
        context->channel = &channel;
        // The creator acts as the password source here, so this pointer is how the password and
        // the key files set above reach the engine.
        context->passwordGetter = &creator;
        context->openMode = kOpenModeReadWrite;
        if (TVCreateContainer(context) != TV_OK) throw std::runtime_error("creation");
        // The header is saved in a step of its own, ahead of the backup made from the same
        // context.
        if (context->header->saveToChannel(&channel, kOpenModeReadWrite) != TV_OK)
            throw std::runtime_error("header write");
        backupPath_ = temporaryPath("tessarine-backup");
        cFileChannel backup(::open(backupPath_.c_str(), O_RDWR | O_CLOEXEC), false, true, backupPath_.c_str());
        if (TVWriteKeyBlockBackup(context, &backup, kOpenModeReadWrite) != TV_OK)
            throw std::runtime_error("backup write");
        // Copied out now, because the context is local to this function and its volume is released
        // at the end.
        dataOffset_ = context->volumeState.dataOffset;
        dataSize_ = context->volumeState.dataSize;
        mode_ = context->volumeState.sectorMode;
        if (volume != Volume::none) {
            // The image is sized to the data area and not to the file, which also has to hold the
            // header.
            std::vector<uint8_t> image = volumeImage(volume, dataSize_);
            // Sector 0 is the start of the volume, not of the file, and the count is in units of
            // 512 bytes.
            if (TVWriteVolumeSectors(&context->volumeState, 0, image.data(), image.size() / 512) != TV_OK)
                throw std::runtime_error("volume write");
        }
        TVReleaseVolume(&context->volumeState);
    }

    static std::vector<uint8_t> volumeImage(Volume volume, uint64_t bytes) {
        std::string image = temporaryPath("tessarine-volume");
        // mkfs.fat -C creates its file and refuses one that exists, so the placeholder has to go.
        // For the other two tools, truncate makes the file again at the right size.
        unlink(image.c_str());
        // Rounds down to whole sectors: 1000000 bytes become 1953 * 512 = 999936.
        std::string sized = "truncate -s " + std::to_string(bytes / 512 * 512) + " " + image + " && ";
        // mkfs.fat counts blocks of 1024 bytes, so its image can end one sector short: 1049088
        // bytes give 1024 blocks and leave 512 bytes over.
        std::string command = volume == Volume::fat     ? "mkfs.fat -C " + image + " " + std::to_string(bytes / 1024)
                              : volume == Volume::exfat ? sized + "mkfs.exfat " + image
                                                        : sized + "mkntfs -F -q -Q -s 512 " + image;
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error(command);
        // The buffer starts out as zeros, so whatever a shorter image does not fill stays zero.
        // That is why the check below accepts a partial read and rejects just an error or no data.
        std::vector<uint8_t> out(bytes / 512 * 512);
        int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got = pread(fd, out.data(), out.size(), 0);
        ::close(fd);
        unlink(image.c_str());
        if (got <= 0) throw std::runtime_error("image read");
        return out;
    }

    std::string path_;
    std::string keyPath_;
    std::string backupPath_;
    uint64_t dataOffset_ = 0;
    uint64_t dataSize_ = 0;
    uint32_t mode_ = 0;
};

// A descriptor closed when it goes.
class Descriptor {
public:
    // O_CLOEXEC is added to the caller's flags, so programs started by a test do not inherit the
    // descriptor.
    explicit Descriptor(const std::string& path, int flags = O_RDONLY) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("open " + path);
    }
    ~Descriptor() { ::close(fd_); }
    // A copy would close the same number twice, and by then it might belong to another file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Ownership stays with this object: the number is good while the object lives, and the caller
    // must not close it.
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace interface_test
