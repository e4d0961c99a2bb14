#pragma once

// The module services of a cloud storage's mount in the tests: the mount's
// descriptor from the shared keychain, its password handed over under the
// mount ID, and a backing over the real transport and the given provider
// settings.

#include <memory>

#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "fsextension/cloud/cloud_mount_backing.h"
#include "fsextension/cloud/cloud_provider_random_access_reader.h"
#include "fsextension/tessarine_file_system.h"
#include "tests/fsextension/fake_registry.h"

namespace fsextension_test {

inline tessarine::fsextension::FileSystemServices cloudStorageServices(const tessarine::CloudServiceSettings& settings,
                                                                       const tessarine::Uuid& mountID,
                                                                       const std::string& password) {
    auto registry = std::make_shared<FakeRegistryPort>();
    registry->mountTokens[mountID.text()] = password;
    tessarine::fsextension::FileSystemServices services;
    services.registry = registry;
    services.loadCloudMountDescriptor = [](const tessarine::Uuid& id) {
        return tessarine::loadCloudMountDescriptor(id);
    };
    services.makeCloudBacking = [settings](const tessarine::CloudMountDescriptor& descriptor,
                                           bool forMount) -> std::shared_ptr<tessarine::fsextension::CloudReadBacking> {
        using Reader = tessarine::CloudProviderRandomAccessReader;
        return tessarine::fsextension::makeCloudMountBacking(
            descriptor, forMount,
            tessarine::makeCloudHTTPClient(
                {.requestTimeout = Reader::kRequestTimeout, .resourceTimeout = Reader::kResourceTimeout}),
            settings);
    };
    return services;
}

}  // namespace fsextension_test
