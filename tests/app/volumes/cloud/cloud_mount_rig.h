#pragma once

// A manager that mounts cloud storages itself, over a FakeSystem whose records
// port keeps a store of descriptors, tokens and failure records, whose
// image attach answers from a script (the file-system module's
// failure record written while it runs), and whose proxy files are real files
// in a caches folder of the test's own.

#include <QCoro/QCoroTask>

#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/volume_manager.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "tests/app/volumes/local_mount_route_fixture.h"
#include "tests/app/volumes/local_mount_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/scoped_environment.h"

namespace tessarine::testing {

// What the image attach and the module behind it do for one attach.
struct CloudAttachAnswer {
    int32_t status = 1;
    std::string output;
    // The module's failure record, written before the attach answers.
    std::optional<CloudMountFailureCode> record = std::nullopt;
    std::string recordMessage = {};
    std::vector<LoopImageEntity> entities = {};
};

// An attach that answers one entity with what is given.
inline CloudAttachAnswer cloudAttached(const std::string& device, std::optional<std::string> mountPoint,
                                       std::string output = "") {
    return {0, std::move(output), std::nullopt, {}, {{device, std::move(mountPoint)}}};
}

inline CloudObjectLocator teamVaultLocator() {
    return {CloudProviderKind::dropbox, "dbid:team", "id:vault-1", "Team,Vault=2024.tvc", 1 << 20, "rev-7"};
}

struct CloudMountOutcome {
    std::optional<MountedVolume> volume;
    std::exception_ptr error;
    std::string text() const { return error ? errorLabel(error) : std::string("mounted"); }
};

inline QCoro::Task<CloudMountOutcome> runCloudMountTask(VolumeManager& manager, CloudObjectLocator locator,
                                                        std::string password, std::optional<std::string> item,
                                                        std::optional<bool> reveal) {
    CloudMountOutcome outcome;
    try {
        outcome.volume =
            co_await manager.mountCloudObject(std::move(locator), std::move(password), std::move(item), reveal);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

class CloudMountRig {
public:
    CloudMountRig() : cache_(base.folder.path() + "/cache"), cacheHome_("XDG_CACHE_HOME", cache_.c_str()) {
        base.neighbourHooks = [](VolumeManagerNeighbours& neighbours) {
            neighbours.managerSteps = std::make_shared<LiveManagerSteps>();
        };
        base.fake.cloudFiles.removeCloudProxyFile = [](std::string path) { removeCloudProxyFile(path); };
        base.fake.cloudFiles.cloudStorageIdentifier = [this](CloudObjectLocator) { return storageIdentity; };
        base.rebuild();
        FakeSystem& f = base.fake;
        f.registerCloud.setDefault([this](CloudMountDescriptor descriptor) {
            ++descriptorWrites;
            descriptors[descriptor.mountID.text()] = descriptor;
        });
        f.storeToken.setDefault([this](std::string token, std::string account) {
            ++tokenWrites;
            tokens[account] = token;
        });
        f.removeCloudRegistration.setDefault([this](Uuid mountID) { descriptors.erase(mountID.text()); });
        f.discardToken.setDefault([this](std::string account) { tokens.erase(account); });
        f.cloudFailure.setDefault([this](Uuid mountID) -> std::shared_ptr<const CloudMountFailureRecord> {
            auto found = failures.find(mountID.text());
            if (found == failures.end()) return nullptr;
            return std::make_shared<const CloudMountFailureRecord>(found->second);
        });
        f.clearCloudFailure.setDefault([this](Uuid mountID) { failures.erase(mountID.text()); });
        f.attachImage.setDefault([this](DiskImageAttachRequest request) { return attach(request.imagePath); });
        f.detachImage.setDefault([this](std::string device, bool, std::optional<FakeSystem::Duration>) {
            detached.push_back(std::move(device));
            return DiskToolAnswer{0, ""};
        });
    }

    FakeSystem& fake() { return base.fake; }
    VolumeManager& manager() { return *base.manager; }
    std::vector<std::string> log() const { return logLines(base.manager->log().toStdString()); }
    std::vector<std::string> logStartingWith(const std::string& prefix) const {
        return linesStartingWith(base.manager->log().toStdString(), prefix);
    }

    CloudMountOutcome mount(std::optional<bool> reveal = false, CloudObjectLocator locator = teamVaultLocator()) {
        QCoro::Task<CloudMountOutcome> mounting =
            runCloudMountTask(manager(), std::move(locator), password, std::string("item-42"), reveal);
        return QCoro::waitFor(std::move(mounting));
    }

    // The proxy files in the proxy folder.
    std::vector<std::string> proxyFiles() const {
        std::vector<std::string> found;
        const std::filesystem::path folder = cache_ + "/com.ombrix.tessarinemount/CloudDiskProxies";
        std::error_code ignored;
        if (!std::filesystem::is_directory(folder, ignored)) return found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path());
        return found;
    }
    const std::string& cacheFolder() const { return cache_; }

    // Nothing of a failed mount is left: records, proxy, reservations.
    void expectNothingLeft() {
        EXPECT_TRUE(descriptors.empty());
        EXPECT_TRUE(tokens.empty());
        EXPECT_TRUE(failures.empty());
        EXPECT_TRUE(proxyFiles().empty());
        EXPECT_TRUE(manager().mounting().empty());
        EXPECT_TRUE(manager().activeCloudProxyPaths().empty());
        EXPECT_TRUE(manager().volumes().empty());
    }

    FakeManager base;
    std::string password = "correct horse battery";
    std::optional<Uuid> storageIdentity;

    // The store behind the records port, by mount ID text (the token's account).
    std::map<std::string, CloudMountDescriptor> descriptors;
    std::map<std::string, std::string> tokens;
    std::map<std::string, CloudMountFailureRecord> failures;
    int descriptorWrites = 0;
    int tokenWrites = 0;

    // The attach answers in order (then a plain failure), and what the attaches and detaches saw.
    std::deque<CloudAttachAnswer> attaches;
    std::vector<std::string> attachedProxies;
    std::vector<std::string> detached;
    // Whether each attach found the descriptor and the password's token.
    std::vector<bool> handedOverAtAttach;

private:
    DiskImageAttachment attach(const std::string& proxy) {
        attachedProxies.push_back(proxy);
        // The module finds the mount ID in the proxy's first block, as it would on the device,
        const std::optional<Uuid> mountID = readCloudProxyFileMountID(proxy);
        const auto token = mountID ? tokens.find(mountID->text()) : tokens.end();
        handedOverAtAttach.push_back(mountID && descriptors.contains(mountID->text()) && token != tokens.end() &&
                                     token->second == password);
        // and takes the one-time token.
        if (token != tokens.end()) tokens.erase(token);
        CloudAttachAnswer answer;
        if (!attaches.empty()) {
            answer = attaches.front();
            attaches.pop_front();
        }
        if (answer.record && mountID) {
            CloudMountFailureRecord record;
            record.mountID = *mountID;
            record.code = *answer.record;
            record.message = answer.recordMessage;
            failures[mountID->text()] = record;
        }
        return {answer.status, answer.output, answer.entities};
    }

    std::string cache_;
    ScopedEnvironment cacheHome_;
};

}  // namespace tessarine::testing
