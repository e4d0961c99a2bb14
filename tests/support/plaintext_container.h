#pragma once

// A container file made in the process with a password and a chosen
// plaintext volume, for tests and benchmarks of decrypted disk reads.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/container/channels/file_channel.h"
#include "engine/container/channels/mem_channel.h"
#include "engine/container/engine_status.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/keymaterial/seed_pool.h"
#include "engine/container/storage/tv_container.h"
#include "engine/container/volume/container_creation.h"
#include "engine/container/volume/helper_context.h"
#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/container/registered_library.h"
#include "tests/support/quick_xts_creator.h"

namespace tessarine::testing {

class PlaintextContainer {
public:
    // Fills `sectorCount` sectors of plaintext starting at `firstSector`.
    using Filler = std::function<void(uint64_t firstSector, uint8_t* plaintext, uint64_t sectorCount)>;

    // A `certificate` (DER) adds a public-key slot that its private key opens;
    // the file at `keyFile` is a key file that goes with the password.
    PlaintextContainer(const std::string& path, uint64_t bytes, const char* password, const Filler& fill,
                       const std::vector<uint8_t>& certificate = {}, const std::string& keyFile = {})
        : path_(path) {
        static CipherCrtLib library;
        cipher_register_library(&library);
        std::vector<uint8_t> seed(512);
        std::mt19937 rng(23);
        for (auto& b : seed) b = uint8_t(rng());
        seed_pool_add(seed.data(), uint32_t(seed.size()));
        if (::truncate(path_.c_str(), 0) != 0 && errno != ENOENT) throw std::runtime_error("reset " + path_);
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, off_t(bytes)) != 0) throw std::runtime_error("size " + path_);
        cFileChannel channel(fd, false, true, path_.c_str());
        QuickXtsCreator creator(password, bytes, "plaintext fixture");
        cMemChannel certificateChannel(certificate.data(), certificate.size());
        iChannel* certificates[1] = {&certificateChannel};
        if (!certificate.empty()) creator.setCertificates(certificates, 1);
        // A key file is read through a channel that opens: a file's.
        cFileChannel keyFileChannel(-1, true, true, keyFile.c_str());
        iChannel* keyFiles[1] = {&keyFileChannel};
        if (!keyFile.empty()) creator.setKeyFiles(keyFiles, 1);
        cMemBlockT<TVHelperContext> block;
        TVHelperContext* context = block.get();
        context->channel = &channel;
        context->passwordGetter = &creator;
        context->openMode = kOpenModeReadWrite;
        if (TVCreateContainer(context) != TV_OK) throw std::runtime_error("creation");
        if (context->header->saveToChannel(&channel, kOpenModeReadWrite) != TV_OK)
            throw std::runtime_error("header write");
        dataSize_ = context->volumeState.dataSize;
        std::vector<uint8_t> plaintext(kChunkSectors * 512);
        for (uint64_t sector = 0; sector < dataSize_ / 512; sector += kChunkSectors) {
            const uint64_t count = std::min<uint64_t>(kChunkSectors, dataSize_ / 512 - sector);
            fill(sector, plaintext.data(), count);
            if (TVWriteVolumeSectors(&context->volumeState, sector, plaintext.data(), count) != TV_OK)
                throw std::runtime_error("volume write");
        }
        TVReleaseVolume(&context->volumeState);
    }
    ~PlaintextContainer() { ::unlink(path_.c_str()); }
    PlaintextContainer(const PlaintextContainer&) = delete;
    PlaintextContainer& operator=(const PlaintextContainer&) = delete;

    const std::string& path() const { return path_; }
    uint64_t dataSize() const { return dataSize_; }

    // The plaintext byte a test pattern puts at a logical offset.
    static uint8_t patternByte(uint64_t offset) { return uint8_t((offset * 131) ^ (offset >> 9)); }
    static void pattern(uint64_t firstSector, uint8_t* plaintext, uint64_t sectorCount) {
        for (uint64_t i = 0; i < sectorCount * 512; ++i) plaintext[i] = patternByte(firstSector * 512 + i);
    }

private:
    static constexpr uint64_t kChunkSectors = 2048;

    std::string path_;
    uint64_t dataSize_ = 0;
};

}  // namespace tessarine::testing
