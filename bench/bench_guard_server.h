#pragma once

// An in-process control server of the protection service on a private
// socket, for the benchmarks of its clients: the preference never changes,
// every mount request is answered at once, and this very benchmark is the
// one client binary admitted. Needs root, as the server does.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/protection/storage_guard_client.h"
#include "guard/control/control_server.h"

namespace tessarine::bench {

class BenchGuardServer {
public:
    BenchGuardServer() {
        char pattern[] = "/tmp/tessarine-bench-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        ::chmod(folder_.c_str(), 0755);
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        server_ = std::make_unique<StorageGuardControlServer>(
            std::make_unique<UnchangingPreferences>(), [](bool) { return true; },
            [](const auto&, uint32_t, int32_t, const Uuid& instance, auto, auto reply) {
                reply(StorageGuardMountReply{instance, std::nullopt, false});
            });
        StorageGuardControlConfiguration configuration;
        configuration.socketPath = folder_ + "/run/control.sock";
        configuration.stateDirectory = folder_ + "/state";
        configuration.clientExecutables = {self};
        std::string reason;
        ready_ = server_->start(configuration, reason);
        endpoint_.socketPath = configuration.socketPath;
        endpoint_.serviceExecutable = self;
    }
    ~BenchGuardServer() {
        server_.reset();
        std::filesystem::remove_all(folder_);
    }
    BenchGuardServer(const BenchGuardServer&) = delete;
    BenchGuardServer& operator=(const BenchGuardServer&) = delete;

    bool ready() const { return ready_; }
    const std::string& folder() const { return folder_; }
    const StorageGuardClientEndpoint& endpoint() const { return endpoint_; }

private:
    class UnchangingPreferences final : public StorageGuardPreferenceStore {
    public:
        bool read() override { return false; }
        void write(bool) override {}
    };

    std::string folder_;
    std::unique_ptr<StorageGuardControlServer> server_;
    StorageGuardClientEndpoint endpoint_;
    bool ready_ = false;
};

}  // namespace tessarine::bench
