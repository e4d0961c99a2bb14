#pragma once

// A storage kept on the loopback Dropbox fake, and a live volume manager
// that mounts it as the application does: through the proxy attachments of
// the file-system host it is given. The account's credential is in a Secret
// Service of the caller's, the hand-over items in a runtime folder of the
// scene's own; caches, settings (the fake's endpoints), data, state and the
// mount root are folders of its own too, and the hosts find all of them
// through the environment they inherit. Whatever stays mounted below the
// root is unmounted, and its host waited for, when the scene goes.

#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/volumes/system/kernel_mounts.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "cloudcore/records/cloud_credential_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "platform/files/mount_root.h"
#include "platform/fskit/host.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "tests/support/cloud/fake_dropbox.h"
#include "tests/support/loop_mount.h"
#include "tests/support/private_runtime_directory.h"
#include "tests/support/process_files.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/secret_service_keychain.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

class LiveCloudMountScene {
public:
    static constexpr const char* kPassword = "cloud kept secret";

    // Why a scene cannot mount here, or empty.
    static std::string skipReason() {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
        if (::geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0) return "needs fusermount3 (fuse3)";
        return {};
    }

    // `host`: the tessarinefs the proxy attachments start; `fixtureTool`
    // makes the storage, a FAT16 container of a small tree.
    LiveCloudMountScene(const TestSecretService& secrets, const std::string& host, const std::string& fixtureTool)
        : runtime_("/dev/shm/tessarine-cloud-live-XXXXXX") {
        environment_.set("TESSARINE_KEYCHAIN_DIR", nullptr);
        environment_.set("TESSARINE_FS_EXE", host.c_str());
        environment_.set("TESSARINE_MOUNT_ROOT", root().c_str());
        for (const char* variable : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
            environment_.set(variable, work_.file(variable).c_str());
        environment_.set("XDG_DATA_DIRS", work_.file("data").c_str());
        // A mount for the user behind sudo would take options of its own.
        environment_.set("SUDO_UID", nullptr);
        environment_.set("SUDO_GID", nullptr);
        keychain_.emplace(secrets, std::make_shared<HandOverKeychainItems>());
        writeSettings();
        makeStorage(fixtureTool);
        storeCloudCredential(CloudProviderKind::dropbox, FakeDropbox::kAccountID, {"OLD", "r1", std::nullopt});
    }
    ~LiveCloudMountScene() {
        manager_.reset();
        for (const auto& entry : KernelMountTable::scan()) {
            if (!liesBelow(entry.point, root())) continue;
            ::umount2(entry.point.c_str(), MNT_DETACH);
            fskit::waitForHostExit(entry.point, std::chrono::seconds(30));
        }
    }
    LiveCloudMountScene(const LiveCloudMountScene&) = delete;
    LiveCloudMountScene& operator=(const LiveCloudMountScene&) = delete;

    bool ready() const { return runtime_.ready() && failure_.empty(); }
    const std::string& failure() const { return failure_; }
    FakeDropbox& fake() { return fake_; }
    const CloudObjectLocator& locator() const { return locator_; }
    std::string root() const { return work_.file("root"); }
    // The tree the storage holds.
    std::string tree() const { return work_.file("tree"); }
    KeychainItems& keychain() { return *keychain_->items(); }

    // The live manager, bound as the shared one is; made on first use, once
    // the environment names the scene's folders.
    VolumeManager& manager() {
        if (!manager_) {
            LiveSystemOptions options;
            bindLiveMounts(options);
            options.recentContainersFile = work_.file("recent.json");
            options.defaults.emplace(std::filesystem::path(work_.file("system-defaults.json")));
            VolumeManager::Environment environment;
            environment.defaults.emplace(std::filesystem::path(work_.file("manager-defaults.json")));
            manager_ = makeNativeBoundVolumeManager(
                std::move(options), [](const ImportantNotificationEvent&) {}, std::move(environment));
        }
        return *manager_;
    }

    // The scene's fuse.tessarine mounts.
    std::vector<std::string> mountsBelowRoot() const {
        std::vector<std::string> points;
        for (const auto& entry : KernelMountTable::scan())
            if (entry.filesystem == "tessarine" && liesBelow(entry.point, root())) points.push_back(entry.point);
        return points;
    }

    // The files of the proxy folder (none when there is no folder).
    static std::vector<std::string> proxyFiles() {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(cloudProxyDirectory(), error))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // The pids of processes whose command line names `word` (a proxy path
    // is the scene's own, so its hosts are the scene's).
    static std::vector<pid_t> processesNaming(const std::string& word) {
        std::vector<pid_t> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string line = processFileText(entry.path() / "cmdline");
            if (line.find(word) != std::string::npos && pid_t(std::stol(name)) != ::getpid())
                found.push_back(pid_t(std::stol(name)));
        }
        return found;
    }

private:
    // The shipped provider settings, with the fake's endpoints over them.
    void writeSettings() {
        std::filesystem::create_directories(work_.file("data/tessarine"));
        std::filesystem::copy_file(TESSARINE_SOURCE_DIR "/data/cloud-services.json",
                                   work_.file("data/tessarine/cloud-services.json"));
        const CloudServiceSettings settings = fake_.settings();
        const nlohmann::json defaults = {{"CloudServices",
                                          {{"DropboxAPIBase", settings.endpoints.dropboxAPI},
                                           {"DropboxContentBase", settings.endpoints.dropboxContent},
                                           {"DropboxWebBase", settings.endpoints.dropboxWeb},
                                           {"DropboxAppKey", settings.configuration.dropboxAppKey}}}};
        std::filesystem::create_directories(work_.file("XDG_CONFIG_HOME/tessarine"));
        std::ofstream(work_.file("XDG_CONFIG_HOME/tessarine/defaults.json")) << defaults.dump();
    }

    void makeStorage(const std::string& fixtureTool) {
        std::filesystem::create_directories(tree() + "/docs/deep");
        std::ofstream(tree() + "/top.txt") << "kept in the cloud\n";
        std::ofstream(tree() + "/docs/deep/notes.txt") << std::string(70000, 'n');
        {
            std::ofstream large(tree() + "/docs/large.bin", std::ios::binary);
            for (uint32_t word = 0; word < 600000; ++word) large.write(reinterpret_cast<const char*>(&word), 4);
        }
        const std::string storage = work_.file("Vault.tvc");
        ScopedEnvironment password("TVM_PASSWORD", kPassword);
        std::string output;
        if (runProgram({fixtureTool, "container", "--fs", "fat16", "--from", tree(), storage}, &output) != 0) {
            failure_ = "the fixture tool failed: " + output;
            return;
        }
        std::ifstream in(storage, std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        fake_.addAccessToken("OLD");
        const nlohmann::json entry = fake_.addFile("Vault.tvc", "rev1", bytes);
        locator_ = {CloudProviderKind::dropbox,
                    FakeDropbox::kAccountID,
                    entry["id"].get<std::string>(),
                    "Vault.tvc",
                    bytes.size(),
                    "rev1"};
    }

    TemporaryFolder work_{"/tmp/tessarine-cloud-live-XXXXXX"};
    PrivateRuntimeDirectory runtime_;
    ScopedEnvironment environment_;
    std::optional<SecretServiceKeychain> keychain_;
    FakeDropbox fake_;
    CloudObjectLocator locator_;
    std::string failure_;
    std::unique_ptr<VolumeManager> manager_;
};

// A mount's outcome; a task's exception can only travel wrapped.
struct LiveCloudMountOutcome {
    std::optional<MountedVolume> volume;
    std::exception_ptr failure;
};

inline QCoro::Task<LiveCloudMountOutcome> settledCloudMount(VolumeManager& manager, CloudObjectLocator locator,
                                                            std::string password) {
    LiveCloudMountOutcome outcome;
    try {
        QCoro::Task<MountedVolume> mounting =
            manager.mountCloudObject(std::move(locator), std::move(password), std::nullopt, false);
        outcome.volume = co_await std::move(mounting);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

// An eject's failure, empty when it succeeded.
inline QCoro::Task<LiveCloudMountOutcome> settledCloudEject(VolumeManager& manager, MountedVolume volume) {
    LiveCloudMountOutcome outcome;
    try {
        QCoro::Task<> ejecting = manager.eject(std::move(volume), false);
        co_await std::move(ejecting);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

}  // namespace tessarine::testing
