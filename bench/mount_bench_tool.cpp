// Helper of bench/mount_bench.sh (not a benchmark itself):
//   mount_bench_tool wrap IMAGE CONTAINER    wraps a plain file-system image in a new container
//   mount_bench_tool plant CONTAINER TOKEN   hands the container over for one mount by token
// The password is the first line of standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/keychain/hand_over_keychain_items.h"
#include "registry/hand_over_services.h"
#include "registry/storage_identity.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/support/plaintext_container.h"

namespace {

std::string passwordFromInput() {
    std::string line;
    std::getline(std::cin, line);
    return line;
}

int wrap(const std::string& image, const std::string& container, const std::string& password) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::perror(image.c_str()), 1;
    const off_t imageBytes = ::lseek(fd, 0, SEEK_END);
    // The container's own overhead, from a small one made first.
    const std::string sizing = container + ".sizing";
    uint64_t overhead;
    {
        tessarine::testing::PlaintextContainer small(sizing, 1 << 20, password.c_str(),
                                                     [](uint64_t, uint8_t* p, uint64_t n) { memset(p, 0, n * 512); });
        overhead = (1 << 20) - small.dataSize();
    }
    const uint64_t bytes = (uint64_t(imageBytes) + overhead + 4095) / 4096 * 4096;
    // The fixture removes its file when it goes: the container keeps a second name.
    const std::string building = container + ".building";
    {
        tessarine::testing::PlaintextContainer made(
            building, bytes, password.c_str(), [&](uint64_t first, uint8_t* p, uint64_t n) {
                memset(p, 0, n * 512);
                const off_t at = off_t(first * 512);
                if (at < imageBytes) {
                    const size_t want = size_t(std::min<off_t>(off_t(n * 512), imageBytes - at));
                    if (::pread(fd, p, want, at) != ssize_t(want)) throw std::runtime_error("image read");
                }
            });
        if (::link(building.c_str(), container.c_str()) != 0) return std::perror(container.c_str()), 1;
    }
    ::close(fd);
    return 0;
}

int plant(const std::string& container, const std::string& token, const std::string& password) {
    std::vector<uint8_t> head(tessarine::kStorageHeadBytes);
    const int fd = ::open(container.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::perror(container.c_str()), 1;
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    head.resize(got > 0 ? size_t(got) : 0);
    tessarine::HandOverKeychainItems items;
    const std::vector<uint8_t> secret(password.begin(), password.end());
    items.write(tessarine::handover::kMountTokenService, token, secret);
    items.write(tessarine::handover::kReaderFileSourceService, tessarine::storageIdentifier(head).text(),
                tessarine::TVCKeyFileCapability::fromSelectedPath(container).transferData());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && args[0] == "wrap") return wrap(args[1], args[2], passwordFromInput());
        if (args.size() == 3 && args[0] == "plant") return plant(args[1], args[2], passwordFromInput());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "mount_bench_tool: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: mount_bench_tool wrap IMAGE CONTAINER | plant CONTAINER TOKEN\n");
    return 2;
}
