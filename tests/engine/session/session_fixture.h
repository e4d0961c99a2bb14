#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/container/api/storage_api.h"
#include "tests/engine/interface/support/container_fixture.h"

// A FAT container holding "/docs/a.bin" (the pattern below) and "/empty.txt",
// written through the engine's storage API below every edition gate.
namespace session_test {

inline std::vector<uint8_t> pattern(size_t count, uint8_t seed = 7) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t((i * 131 + seed) ^ (i >> 9));
    return bytes;
}

inline constexpr size_t kFileBytes = 300 * 1024;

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

inline std::unique_ptr<interface_test::FixtureContainer> filledContainer() {
    auto container = std::make_unique<interface_test::FixtureContainer>("pw", false, true);
    int fd = ::open(container->path().c_str(), O_RDWR | O_CLOEXEC);
    int32_t handle = storage_apple_open(fd, "pw", 0, nullptr);
    if (handle < 0) throw std::runtime_error("fixture open");
    if (storage_apple_createDirectory(handle, "/docs") != 0) throw std::runtime_error("fixture directory");
    writeThroughEngine(handle, "/docs/a.bin", pattern(kFileBytes));
    writeThroughEngine(handle, "/empty.txt", {});
    if (storage_apple_close(handle) != 0) throw std::runtime_error("fixture close");
    ::close(fd);
    return container;
}

}  // namespace session_test
