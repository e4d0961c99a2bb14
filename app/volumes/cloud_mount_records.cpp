/*
 * Keeps what a cloud mount leaves on disk and in the keychain: proxy files whose first block
 * carries the mount ID, and JSON descriptors stored under the ID's text. Creating a proxy builds
 * on the cache folder and throws the errno of the failed step, while the readers answer none for a
 * file or record that does not hold what they expect. The mount ID ties both sides together, so a
 * descriptor is checked against the ID it was asked for.
 */
#include "app/volumes/cloud_mount_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/errors/platform_error.h"
#include "base/errors/record_decoding_error.h"
#include "cloudcore/cloud_json_records.h"
#include "platform/keychain/keychain_backend.h"
#include "platform/keychain/keychain_json.h"

namespace tessarine {
namespace {

std::optional<CloudProviderKind> providerNamed(const nlohmann::json& raw) {
    // get_ref throws on a value that is not a string; the test turns that case into none.
    if (!raw.is_string()) return std::nullopt;
    return cloudProviderFromRawValue(raw.get_ref<const std::string&>());
}

// The keychain record's JSON object, or none.
std::optional<nlohmann::json> storedObject(std::string_view service, const Uuid& account) {
    std::optional<nlohmann::json> value = readKeychainJSONValue(service, account.text());
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

constexpr off_t kCloudProxyFileBytes = 8 * 1024 * 1024;

[[noreturn]] void throwPosix(int code) { throw PlatformError::posix(code); }

}  // namespace

std::string cloudProxyDirectory() {
    std::filesystem::path caches;
    // Only absolute paths count. With XDG_CACHE_HOME set to "cache" and HOME to "/home/u", the
    // folder lies under /home/u/.cache; with neither usable the call fails with ENOENT.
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
    // Confirms the result: a path that exists but is no directory sets no error of its own, so
    // ENOTDIR is reported for it.
    if (!std::filesystem::is_directory(folder, error)) throwPosix(error ? error.value() : ENOTDIR);
    return folder.string();
}

std::string createCloudProxyFile(const Uuid& mountID) {
    std::string name = mountID.text();
    // Only the file name is lower-cased; keychain accounts use the ID's text unchanged. The cast
    // matters because tolower is undefined for negative char values.
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string path = cloudProxyDirectory() + "/" + name + ".tvmproxy";

    // An older file of this mount is replaced; what cannot be removed stops the creation.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwPosix(errno);
    // O_EXCL makes the open fail if something, even a symbolic link, has taken the path since the
    // unlink. Mode 0600 keeps the file to this user.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throwPosix(errno);
    const std::vector<uint8_t> block = cloudProxyContents(mountID);
    // The first error is kept here because the close and unlink that follow may overwrite errno.
    int failure = 0;
    size_t written = 0;
    while (written < block.size()) {
        const ssize_t put = ::pwrite(fd, block.data() + written, block.size() - written, off_t(written));
        // An interrupted write is repeated at the same offset. A short one continues where it
        // stopped: after 1000 of 4096 bytes, the next call writes 3096 bytes at offset 1000.
        if (put < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno and would repeat forever, so it ends the loop as
        // EIO.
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

std::optional<Uuid> readCloudProxyFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    uint8_t buffer[kCloudProxyBlockBytes];
    size_t have = 0;
    // Reads until the buffer is full, the file ends or an error comes. A shorter file is no
    // failure here: the decoder gets just the bytes that were read and decides whether they hold
    // an ID.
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
    // The list is a snapshot: a descriptor registered after it was taken is not touched by this
    // run.
    for (const std::string& account : accounts) {
        std::optional<Uuid> mountID = Uuid::parse(account);
        if (!mountID || attached.contains(*mountID)) continue;
        backend.perform([&](KeychainItems& items) { items.remove(kCloudMountService, account); });
    }
}

std::optional<CloudNamespaceDescriptor> loadCloudNamespaceDescriptor(const Uuid& volumeID) {
    std::optional<nlohmann::json> value = storedObject(kCloudVolumeService, volumeID);
    if (!value) return std::nullopt;
    try {
        CloudNamespaceDescriptor descriptor;
        // at() throws on a missing key and get() on a wrong type, such as a version stored as the
        // text "1". Both are json exceptions, so the one catch below turns them into none.
        descriptor.version = value->at("version").get<int64_t>();
        const std::optional<Uuid> named = Uuid::parse(value->at("volumeID").get<std::string>());
        const std::optional<CloudProviderKind> provider = providerNamed(value->at("provider"));
        // The ID inside the record must match the account it was found under, so a record stored
        // under another mount's ID is refused, as is a provider this code does not know.
        if (descriptor.version != 1 || !named || *named != volumeID || !provider) return std::nullopt;
        descriptor.volumeID = *named;
        descriptor.provider = *provider;
        descriptor.accountID = value->at("accountID").get<std::string>();
        descriptor.displayName = value->at("displayName").get<std::string>();
        return descriptor;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<CloudMountDescriptor> loadCloudMountDescriptor(const Uuid& mountID) {
    std::optional<nlohmann::json> value = storedObject(kCloudMountService, mountID);
    if (!value) return std::nullopt;
    try {
        CloudMountDescriptor descriptor;
        descriptor.version = value->at("version").get<int64_t>();
        const std::optional<Uuid> named = Uuid::parse(value->at("mountID").get<std::string>());
        if (descriptor.version != 1 || !named || *named != mountID) return std::nullopt;
        descriptor.mountID = *named;
        // A locator that does not decode also ends as none, which is why RecordDecodingError has a
        // catch of its own below.
        descriptor.locator = decodeCloudLocator(value->at("locator"));
        // A record without a creation time is still accepted and gets 0.0; one whose createdAt has
        // the wrong type throws and is dropped.
        descriptor.createdAt = value->value("createdAt", 0.0);
        return descriptor;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const RecordDecodingError&) {
        return std::nullopt;
    }
}

}  // namespace tessarine
