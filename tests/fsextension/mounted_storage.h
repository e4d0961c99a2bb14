/*
 * Gives a test a real FUSE mount of a storage file, with the host running on a thread of the test
 * process. MountedStorage builds the file system over a registry port, starts the host and waits
 * for its ready line, so a constructed object is either mounted or says why not through mounted()
 * and readyLine(). Tests ask mountSkipReason first, work below mountPoint(), and call unmount()
 * when they need the exit status or want to reopen the storage.
 */
#pragma once

// A storage file served by a TessarineVolume through the in-process host,
// mounted under a fresh folder. The destructor unmounts (lazily when busy),
// waits for the host and removes the folder.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/session/storage_session.h"
#include "fsextension/sector_probe_hand_over.h"
#include "fsextension/tessarine_file_system.h"
#include "fsextension/tessarine_volume.h"
#include "platform/files/volume_facts.h"
#include "platform/fskit/file_system.h"
#include "platform/fskit/host.h"
#include "registry/storage_identity.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/fsextension/fake_registry.h"

namespace fsextension_test {

using tessarine::fsextension::TessarineFileSystem;
using tessarine::fsextension::TessarineVolume;

// An empty string means that mounting can be tried; otherwise the text says what is lacking.
inline std::string mountSkipReason() {
    if (geteuid() != 0) return "needs root to mount FUSE volumes";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (access("/usr/bin/fusermount3", X_OK) != 0) return "needs fusermount3 (fuse3)";
    return {};
}

inline bool storageMountAt(const std::string& mountPoint) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        auto entry = tessarine::parseMountInfoLine(line);
        // Both the place and the type must match, so another file system mounted there doesn't
        // count.
        if (entry && entry->mountPoint == mountPoint && entry->fileSystemType == "fuse.tessarine") return true;
    }
    return false;
}

// Records for a storage file as the application hands them over: its
// registration under `name` with `password`, and the reader file source.
inline std::shared_ptr<FakeRegistryPort> registryFor(const std::string& storage, const std::string& password = "pw",
                                                     const std::string& name = "Storage") {
    auto registry = std::make_shared<FakeRegistryPort>();
    std::vector<uint8_t> head(tessarine::kStorageHeadBytes);
    int fd = ::open(storage.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? ::pread(fd, head.data(), head.size(), 0) : -1;
    if (fd >= 0) ::close(fd);
    // The identifier comes from the bytes actually read, and the two records below must use the
    // same one. A missing file yields an empty head here and no error.
    head.resize(got > 0 ? size_t(got) : 0);
    const auto identifier = tessarine::storageIdentifier(head).text();
    registry->registrations[identifier] = {name, password, std::nullopt, std::nullopt};
    registry->readerFileSources[identifier] = tessarine::TVCKeyFileCapability::fromSelectedPath(storage).transferData();
    return registry;
}

class MountedStorage {
public:
    MountedStorage(const std::string& storage, bool readOnly, std::shared_ptr<FakeRegistryPort> registry = nullptr,
                   const std::vector<std::string>& options = {}) {
        registry_ = registry ? registry : registryFor(storage);
        start(storage, readOnly, registry_, options);
    }
    // Served through another registry port, such as the keychain's.
    struct ThroughPort {};
    // The tag keeps the two constructors apart, since a pointer to the fake also converts to a
    // pointer to the port. registry_ stays empty on this way, so registry() must not be called.
    MountedStorage(const std::string& storage, bool readOnly, std::shared_ptr<tessarine::RegistryPort> port,
                   const std::vector<std::string>& options, ThroughPort) {
        start(storage, readOnly, std::move(port), options);
    }
    ~MountedStorage() {
        if (mounted_ && !unmounted_) unmount();
        if (thread_.joinable()) thread_.join();
        std::error_code ignored;
        // Deleting the folder while the storage is still mounted in it would delete the files
        // inside the storage, so the folder is then left in place.
        if (!storageMountAt(mountPoint_)) std::filesystem::remove_all(directory_, ignored);
    }
    // Unmounts and answers the host's exit status.
    int unmount() {
        // Set first, so the destructor doesn't unmount a second time.
        unmounted_ = true;
        if (umount2(mountPoint_.c_str(), 0) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
        tessarine::fskit::waitForHostExit(mountPoint_, std::chrono::seconds(60));
        // The host's thread writes status_, so it is joined before the value is read.
        if (thread_.joinable()) thread_.join();
        return status_;
    }
    bool mounted() const { return mounted_; }
    const std::string& readyLine() const { return readyLine_; }
    const std::string& mountPoint() const { return mountPoint_; }
    const std::string& directory() const { return directory_; }
    FakeRegistryPort& registry() { return *registry_; }
    TessarineFileSystem& fileSystem() { return *fileSystem_; }
    // Stays -1 until the host has returned, so it means something only after unmount().
    int status() const { return status_; }

private:
    void start(const std::string& storage, bool readOnly, std::shared_ptr<tessarine::RegistryPort> port,
               const std::vector<std::string>& options) {
        char pattern[] = "/tmp/tessarine-fsext-XXXXXX";
        // Each early return leaves mounted_ false and the ready line empty, which is how a test
        // learns of the failure.
        if (!mkdtemp(pattern)) return;
        directory_ = pattern;
        mountPoint_ = directory_ + "/mnt";
        if (mkdir(mountPoint_.c_str(), 0700) != 0) return;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> arguments = {"mount"};
        if (readOnly) arguments.push_back("-r");
        arguments.insert(arguments.end(), options.begin(), options.end());
        // The host shares this process's descriptors, so the pipe's write end can be passed by
        // number.
        arguments.insert(arguments.end(), {storage, mountPoint_, "--ready-fd", std::to_string(fds[1])});
        tessarine::fsextension::FileSystemServices services;
        // The opener takes its copy of the port before the next line moves the port away.
        services.handedOver = tessarine::fsextension::makeHandedOverVolumeOpener(port);
        services.registry = std::move(port);
        fileSystem_ = std::make_shared<TessarineFileSystem>(std::move(services));
        // The host gets the very module that fileSystem() returns, so a test can look into the one
        // serving the mount.
        environment_.makeFileSystem = [fs = fileSystem_] { return fs; };
        environment_.ownsProcess = false;
        environment_.printLine = [](const std::string&) {};
        thread_ = std::thread([this, arguments] { status_ = tessarine::fskit::runHost(arguments, environment_); });
        // Blocks until the host writes a full line or the read yields nothing more. A partial line
        // is kept for the test's message.
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        readyLine_ = line;
        mounted_ = line.find("\"ok\":true") != std::string::npos;
    }

    std::string directory_, mountPoint_, readyLine_;
    tessarine::fskit::HostEnvironment environment_;
    std::shared_ptr<FakeRegistryPort> registry_;
    std::shared_ptr<TessarineFileSystem> fileSystem_;
    std::thread thread_;
    int status_ = -1;
    bool mounted_ = false;
    bool unmounted_ = false;
};

}  // namespace fsextension_test
