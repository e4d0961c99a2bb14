#pragma once

// A cloud domain of the test's scripting whose one drive lists a storage
// file and a text file, and the coordinator fixture's hooks with the live
// service that makes the item of a storage operation window over it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cloud/domain/cloud_domain.h"
#include "app/runtime/cloud_domain_folder.h"
#include "app/ui/windows/live_window_coordinator_services.h"
#include "tests/app/ui/windows/recording_coordinator.h"
#include "tests/support/live_window_services.h"
#include "tests/support/scripted_cloud_domain_platform.h"

namespace tessarine::testing {

struct OneFileCloudDrive {
    OneFileCloudDrive() = default;
    OneFileCloudDrive(const OneFileCloudDrive&) = delete;
    OneFileCloudDrive& operator=(const OneFileCloudDrive&) = delete;

    // The coordinator's hooks of `fixture`, but for the live item service.
    AppWindowCoordinator::Hooks hooksOver(CoordinatorFixture& fixture) {
        auto live = std::make_shared<LiveWindowCoordinatorServices>(testing::liveWindowServices(
            *fixture.prompt.manager, *fixture.questions, fixture.prompt.fake.clock, domain));
        fixture.scripts.passwordChangeItem = [live](StorageURL url, bool archivesSupported) {
            return live->passwordChangeItem(std::move(url), archivesSupported);
        };
        return fixture.hooks();
    }

    const std::string drive = cloudDomainFolder("/run/u") + "/Dropbox";
    const std::string storageFile = drive + "/Team/Vault.tvc";
    const std::string textFile = drive + "/Team/notes.txt";
    // The paths whose item identifier the domain read.
    std::vector<std::string> asked;
    CloudDomain domain{platform()};

private:
    std::shared_ptr<const CloudDomainPlatform> platform() {
        CloudDomainScripts made;
        made.installed = true;
        made.namespaceMounts = [this] {
            return std::vector<LegacyCloudNamespaceMount>{
                {*Uuid::parse("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"), drive}};
        };
        made.itemIdentifier = [this](const std::string& path) -> std::optional<std::string> {
            asked.push_back(path);
            if (path == storageFile || path == textFile) return "tvm-item-v2.listed";
            return std::nullopt;
        };
        return std::make_shared<ScriptedCloudDomainPlatform>(std::move(made));
    }
};

}  // namespace tessarine::testing
