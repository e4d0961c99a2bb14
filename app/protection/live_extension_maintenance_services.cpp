/*
 * Fills the maintenance services' fields once, at construction, from the endpoint, the build and
 * the process environment; later status requests go to that same endpoint.
 */
#include "app/protection/live_extension_maintenance_services.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/protection/storage_guard_async.h"
#include "app/protection/storage_guard_extension_versions.h"

namespace tessarine {

LiveExtensionMaintenanceServices::LiveExtensionMaintenanceServices() {
    ServiceManager::Configuration configuration;
    // endpoint_ has its initializer in the class, so it is ready before this body runs.
    configuration.guardExecutable = endpoint_.serviceExecutable;
    serviceManager = ServiceManager(std::move(configuration));
    clock = std::make_shared<LiveClock>();
    bundled = storageGuardBuildVersion();
    std::error_code error;
    applicationExecutable = std::filesystem::read_symlink("/proc/self/exe", error).string();
    const char* named = std::getenv("TESSARINE_GUARD_EXE");
    // A variable that is set but empty counts as not named.
    serviceNamedByLauncher = named && *named;
}

QCoro::Task<StorageGuardStatus> LiveExtensionMaintenanceServices::status() { return statusAsync(endpoint_); }

}  // namespace tessarine
