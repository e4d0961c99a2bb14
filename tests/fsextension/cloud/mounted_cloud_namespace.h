#pragma once

// A cloud namespace volume mounted through the in-process host at a fresh
// folder, over the provider settings and with the item identifier encoder
// the test gives. The destructor
// unmounts (lazily when busy), waits for the host and removes the folder.

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "fsextension/cloud/cloud_namespace_volume.h"
#include "fsextension/cloud/cloud_resource_url.h"
#include "fsextension/tessarine_file_system.h"
#include "platform/fskit/host.h"
#include "tests/fsextension/fake_registry.h"
#include "tests/fsextension/mounted_storage.h"

namespace fsextension_test {

class MountedCloudNamespace {
public:
    MountedCloudNamespace(const std::string& url, const tessarine::CloudServiceSettings& settings,
                          tessarine::fsextension::CloudItemIdentifierEncoder encoder = {}) {
        char pattern[] = "/tmp/tessarine-cloudns-XXXXXX";
        if (!mkdtemp(pattern)) return;
        directory_ = pattern;
        mountPoint_ = directory_ + "/mnt";
        if (mkdir(mountPoint_.c_str(), 0700) != 0) return;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const std::vector<std::string> arguments = {"mount", url, mountPoint_, "--ready-fd", std::to_string(fds[1])};
        tessarine::fsextension::FileSystemServices services;
        services.registry = std::make_shared<FakeRegistryPort>();
        services.cloudNamespace = tessarine::loadCloudNamespaceOfURL;
        services.makeCloudNamespaceVolume = [settings, encoder](const tessarine::CloudNamespaceDescriptor& descriptor) {
            return tessarine::fsextension::CloudNamespaceVolume::make(descriptor, settings, encoder);
        };
        fileSystem_ = std::make_shared<tessarine::fsextension::TessarineFileSystem>(std::move(services));
        environment_.makeFileSystem = [fs = fileSystem_] { return fs; };
        environment_.ownsProcess = false;
        environment_.printLine = [](const std::string&) {};
        thread_ = std::thread([this, arguments] { status_ = tessarine::fskit::runHost(arguments, environment_); });
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        readyLine_ = line;
        mounted_ = line.find("\"ok\":true") != std::string::npos;
    }
    MountedCloudNamespace(const MountedCloudNamespace&) = delete;
    MountedCloudNamespace& operator=(const MountedCloudNamespace&) = delete;
    ~MountedCloudNamespace() {
        if (!unmounted_) unmount();
        std::error_code ignored;
        if (!directory_.empty() && !storageMountAt(mountPoint_)) std::filesystem::remove_all(directory_, ignored);
    }

    // Unmounts and waits for the host.
    void unmount() {
        unmounted_ = true;
        if (mounted_ && umount2(mountPoint_.c_str(), 0) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
        if (mounted_) tessarine::fskit::waitForHostExit(mountPoint_, std::chrono::seconds(60));
        if (thread_.joinable()) thread_.join();
    }

    bool mounted() const { return mounted_; }
    const std::string& readyLine() const { return readyLine_; }
    const std::string& mountPoint() const { return mountPoint_; }
    std::string path(const std::string& relative) const { return mountPoint_ + "/" + relative; }

private:
    std::string directory_, mountPoint_, readyLine_;
    tessarine::fskit::HostEnvironment environment_;
    std::shared_ptr<tessarine::fsextension::TessarineFileSystem> fileSystem_;
    std::thread thread_;
    int status_ = -1;
    bool mounted_ = false;
    bool unmounted_ = false;
};

}  // namespace fsextension_test
