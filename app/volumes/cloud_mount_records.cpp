#include "app/volumes/cloud_mount_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/keychain/keychain_backend.h"

namespace tessarine {

std::optional<Uuid> readCloudProxyMountID(std::span<const uint8_t> bytes) {
    static constexpr std::string_view header = "TessarineCloudProxy/1\n";
    if (bytes.size() < 59) return std::nullopt;
    if (std::memcmp(bytes.data(), header.data(), header.size()) != 0) return std::nullopt;
    if (bytes[58] != '\n') return std::nullopt;
    return Uuid::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()) + 22, 36));
}

std::optional<Uuid> readCloudProxyFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    uint8_t buffer[4096];
    size_t have = 0;
    while (have < sizeof buffer) {
        ssize_t got = ::read(fd, buffer + have, sizeof buffer - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    ::close(fd);
    return readCloudProxyMountID(std::span<const uint8_t>(buffer, have));
}

void removeDetachedCloudMountDescriptors(const std::set<Uuid, UuidLess>& attached) {
    KeychainBackend& backend = KeychainBackend::shared();
    std::vector<std::string> accounts =
        backend.perform([](KeychainItems& items) { return items.accounts(kCloudMountService); });
    for (const std::string& account : accounts) {
        std::optional<Uuid> mountID = Uuid::parse(account);
        if (!mountID || attached.contains(*mountID)) continue;
        backend.perform([&](KeychainItems& items) { items.remove(kCloudMountService, account); });
    }
}

}  // namespace tessarine
