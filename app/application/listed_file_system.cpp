/*
 * Answers the installed file-system modules by awaiting the module listing and copying each
 * module's identifier and enabled state.
 */
#include "app/application/listed_file_system.h"

#include "app/volumes/system/fskit_registration.h"

namespace tessarine {

QCoro::Task<std::vector<InstalledFileSystemModule>> ListedFileSystem::installedFileSystemModules() {
    QCoro::Task<std::optional<std::vector<FSKitRegistrationMaintenance::Module>>> listing =
        fskit_registration::fetchModules(fskit_registration::installedModules);
    const std::optional<std::vector<FSKitRegistrationMaintenance::Module>> modules = co_await std::move(listing);
    std::vector<InstalledFileSystemModule> installed;
    // A listing that gives no value ends as an empty list, which callers cannot tell from no
    // modules installed.
    if (modules)
        for (const FSKitRegistrationMaintenance::Module& module : *modules)
            installed.push_back({module.identifier, module.enabled});
    co_return installed;
}

}  // namespace tessarine
