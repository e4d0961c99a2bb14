#pragma once

// Cloud namespace volumes served by hosts running in this test process over
// the provider settings the test gives, mounted wherever the cloud domain
// asks. The destructor unmounts each (lazily when busy), waits for its host
// and removes its folder.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/platform_error.h"
#include "cloudcore/identity/cloud_file_provider_identity_codec.h"
#include "fsextension/cloud/cloud_namespace_volume.h"
#include "fsextension/cloud/cloud_resource_url.h"
#include "fsextension/tessarine_file_system.h"
#include "platform/fskit/host.h"
#include "tests/fsextension/fake_registry.h"

namespace tessarine::testing {

class InProcessNamespaceHosts {
public:
    explicit InProcessNamespaceHosts(CloudServiceSettings settings) : settings_(std::move(settings)) {}
    InProcessNamespaceHosts(const InProcessNamespaceHosts&) = delete;
    InProcessNamespaceHosts& operator=(const InProcessNamespaceHosts&) = delete;
    ~InProcessNamespaceHosts() {
        for (const std::unique_ptr<Host>& host : hosts_) unmount(*host);
    }

    // Mounts `url` at folder `name` of `folder` (made 0700 when missing);
    // throws EIO naming the host's ready line when it fails.
    std::string mount(const std::string& folder, const std::string& url, const std::string& name) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw PlatformError::posix(errno);
        auto host = std::make_unique<Host>();
        host->mountPoint = folder + "/" + name;
        if (::mkdir(host->mountPoint.c_str(), 0700) != 0) throw PlatformError::posix(errno);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw PlatformError::posix(errno);
        const std::vector<std::string> arguments = {"mount",          "-r",         url,
                                                    host->mountPoint, "--ready-fd", std::to_string(fds[1])};
        fsextension::FileSystemServices services;
        services.registry = std::make_shared<fsextension_test::FakeRegistryPort>();
        services.cloudNamespace = loadCloudNamespaceOfURL;
        services.makeCloudNamespaceVolume = [settings = settings_](const CloudNamespaceDescriptor& descriptor) {
            return fsextension::CloudNamespaceVolume::make(descriptor, settings,
                                                           CloudFileProviderIdentityCodec::encodeItemIdentifier);
        };
        host->fileSystem = std::make_shared<fsextension::TessarineFileSystem>(std::move(services));
        host->environment.makeFileSystem = [fs = host->fileSystem] { return fs; };
        host->environment.ownsProcess = false;
        host->environment.printLine = [](const std::string&) {};
        Host* running = host.get();
        host->thread = std::thread([running, arguments] { fskit::runHost(arguments, running->environment); });
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        ::close(fds[1]);
        host->mounted = line.find("\"ok\":true") != std::string::npos;
        const std::lock_guard guard(lock_);
        hosts_.push_back(std::move(host));
        if (!hosts_.back()->mounted) throw PlatformError(kPOSIXErrorDomain, EIO, line);
        ++mounts_;
        return hosts_.back()->mountPoint;
    }

    int mounts() const {
        const std::lock_guard guard(lock_);
        return mounts_;
    }

private:
    struct Host {
        std::string mountPoint;
        fskit::HostEnvironment environment;
        std::shared_ptr<fsextension::TessarineFileSystem> fileSystem;
        std::thread thread;
        bool mounted = false;
    };

    static void unmount(Host& host) {
        // The code under test may have unmounted it already.
        if (host.mounted && ::umount2(host.mountPoint.c_str(), 0) != 0 && errno != EINVAL && errno != ENOENT)
            ::umount2(host.mountPoint.c_str(), MNT_DETACH);
        if (host.mounted) fskit::waitForHostExit(host.mountPoint, std::chrono::seconds(60));
        if (host.thread.joinable()) host.thread.join();
        ::rmdir(host.mountPoint.c_str());
    }

    CloudServiceSettings settings_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Host>> hosts_;
    int mounts_ = 0;
};

}  // namespace tessarine::testing
