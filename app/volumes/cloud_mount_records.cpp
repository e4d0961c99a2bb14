#include "app/volumes/cloud_mount_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/interface/errors/platform_error.h"
#include "platform/keychain/keychain_backend.h"

namespace tessarine {
namespace {

constexpr std::string_view kCloudProxyHeader = "TessarineCloudProxy/1\n";
constexpr size_t kCloudProxyBlockBytes = 4096;
constexpr off_t kCloudProxyFileBytes = 8 * 1024 * 1024;

[[noreturn]] void throwPosix(int code) { throw PlatformError::posix(code); }

}  // namespace

std::string cloudProxyDirectory() {
    std::filesystem::path caches;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        caches = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        caches = std::filesystem::path(home) / ".cache";
    } else {
        throwPosix(ENOENT);
    }
    const std::filesystem::path folder = caches / "com.ombrix.tessarinemount" / "CloudDiskProxies";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throwPosix(error.value());
    if (!std::filesystem::is_directory(folder, error)) throwPosix(error ? error.value() : ENOTDIR);
    return folder.string();
}

std::vector<uint8_t> cloudProxyContents(const Uuid& mountID) {
    std::vector<uint8_t> block(kCloudProxyHeader.begin(), kCloudProxyHeader.end());
    for (char c : mountID.text()) block.push_back(uint8_t(std::tolower(static_cast<unsigned char>(c))));
    block.push_back('\n');
    block.resize(kCloudProxyBlockBytes, 0);
    return block;
}

std::string createCloudProxyFile(const Uuid& mountID) {
    std::string name = mountID.text();
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string path = cloudProxyDirectory() + "/" + name + ".tvmproxy";

    // An older file of this mount is replaced; what cannot be removed stops the creation.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwPosix(errno);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throwPosix(errno);
    const std::vector<uint8_t> block = cloudProxyContents(mountID);
    int failure = 0;
    size_t written = 0;
    while (written < block.size()) {
        const ssize_t put = ::pwrite(fd, block.data() + written, block.size() - written, off_t(written));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            failure = put < 0 ? errno : EIO;
            break;
        }
        written += size_t(put);
    }
    // The rest is a hole: only the first block is ever read.
    if (failure == 0 && ::ftruncate(fd, kCloudProxyFileBytes) != 0) failure = errno;
    ::close(fd);
    if (failure != 0) {
        ::unlink(path.c_str());
        throwPosix(failure);
    }
    return path;
}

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
