/*
 * Copies a plain file-system image into the volume of a newly created container and, the other
 * way, the leading sectors of a decrypted volume out to a plain file. Both directions move 1 MiB
 * at a time through the sector calls of the volume layer, starting at sector 0. Going in, the
 * container has to be created and its header saved before the sectors are written; coming out, the
 * volume has to be decoded with the password before it is read. A failing call of the volume layer
 * ends either direction with std::runtime_error.
 */
#pragma once

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "engine/container/volume/key_generator.h"
#include "engine/container/volume/password_operations.h"
#include "tests/engine/container/volume/volume_test_support.h"

// Plain file-system images moved into and out of containers, sector by sector
// through the volume layer.
namespace storage_test {

// Makes a container of the current key generator (AES-XTS) whose volume
// holds the image's bytes.
inline void imageIntoContainer(container_test::TempContainer& file, const std::string& image, uint64_t imageBytes,
                               const char* password) {
    container_test::registerCipherLibrary();
    container_test::addSeed(1);
    // Asks for 4096 bytes more than the image; the sector count below checks that the resulting
    // volume can hold it.
    container_test::CreatingGetter creator(password, kKeyGeneratorCurrent, kSectorModeXts, imageBytes + 4096);
    container_test::Context creation(file.channel(), &creator, kOpenModeReadWrite);
    // The save goes through creation->header, which a refused creation leaves null, so it may run
    // only after TV_OK.
    if (TVCreateContainer(creation.get()) != TV_OK ||
        creation->header->saveToChannel(file.channel(), kOpenModeReadWrite) != TV_OK)
        throw std::runtime_error("container creation");
    if (TVGetVolumeSectorCount(&creation->volumeState) < imageBytes / 512) throw std::runtime_error("volume size");
    std::ifstream in(image, std::ios::binary);
    container_test::Bytes chunk(1 << 20);
    // Offsets and lengths are divided by 512, so imageBytes has to be a multiple of 512. An image
    // of 1.5 MiB takes two passes: sectors 0 to 2047, then 2048 to 3071.
    for (uint64_t done = 0; done < imageBytes; done += chunk.size()) {
        const uint64_t n = imageBytes - done < chunk.size() ? imageBytes - done : chunk.size();
        in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(n));
        // An image shorter than imageBytes fails the stream here, before stale bytes of the chunk
        // could reach the volume.
        if (!in || TVWriteVolumeSectors(&creation->volumeState, done / 512, chunk.data(), n / 512) != TV_OK)
            throw std::runtime_error("sector write");
    }
}

// Writes the first imageBytes of the container's decrypted volume to image.
inline void imageOutOfContainer(const std::string& containerPath, const std::string& image, uint64_t imageBytes,
                                const char* password) {
    container_test::registerCipherLibrary();
    const int fd = ::open(containerPath.c_str(), O_RDONLY | O_CLOEXEC);
    cFileChannel channel(fd, true, true, containerPath.c_str());
    cPwdGetReady reader(password);
    container_test::Context open(&channel, &reader, kOpenModeDecode);
    const int decoded = TVDecodeVolume_pwdObj(open.get());
    if (decoded != TV_OK) throw std::runtime_error("decode " + std::to_string(decoded));
    std::ofstream out(image, std::ios::binary);
    container_test::Bytes chunk(1 << 20);
    for (uint64_t done = 0; done < imageBytes; done += chunk.size()) {
        const uint64_t n = imageBytes - done < chunk.size() ? imageBytes - done : chunk.size();
        if (TVReadVolumeSectors(&open->volumeState, done / 512, chunk.data(), n / 512) != TV_OK)
            throw std::runtime_error("sector read");
        out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
    }
}

}  // namespace storage_test
