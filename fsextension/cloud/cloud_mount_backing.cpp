/*
 * Builds the backing that serves one cloud file to a mount. A reader for the descriptor's file is
 * made first, and only when that succeeds are the options filled in and both handed to the
 * backing. The same failure writer serves both stages: called here when the reader cannot be made,
 * and given to the backing as a callback for later failures.
 */
#include "fsextension/cloud/cloud_mount_backing.h"

#include "base/errors/error.h"
#include "cloudcore/cloud_clock.h"
#include "fsextension/cloud/cloud_mount_failure_codes.h"
#include "fsextension/cloud/cloud_provider_random_access_reader.h"
#include "platform/keychain/keychain_backend.h"
#include "registry/hand_over_services.h"

namespace tessarine::fsextension {

namespace {

void storeFailure(const CloudMountFailureRecord& record) {
    try {
        storeCloudMountFailureRecord(record);
    } catch (...) {
        // The failure the record would explain is reported anyway.
    }
}

}  // namespace

// Fields stand in a fixed order and an absent revision still leaves its separator, so a key
// without one ends in "|". Changing the order or the parts changes the key under which a mount's
// blocks are found.
std::string cloudCacheIdentity(const CloudMountDescriptor& descriptor) {
    const CloudObjectLocator& locator = descriptor.locator;
    return descriptor.mountID.text() + "|" + std::string(cloudProviderRawValue(locator.provider)) + "|" +
           locator.accountID + "|" + locator.fileID + "|" + locator.revision.value_or("");
}

std::shared_ptr<CloudReadOnlyBacking> makeCloudMountBacking(const CloudMountDescriptor& descriptor, bool forMount,
                                                            std::shared_ptr<CloudHTTPExecuting> http,
                                                            const CloudServiceSettings& settings) {
    std::shared_ptr<CloudProviderRandomAccessReader> reader;
    try {
        reader = CloudProviderRandomAccessReader::make(descriptor, std::move(http), settings);
    } catch (...) {
        const auto error = std::current_exception();
        storeFailure(
            {1, descriptor.mountID, cloudMountFailureCode(error), describeError(error), systemCloudClock().now()});
        // storeFailure swallows its own exceptions, so this passes on the reader's error and not
        // one from the keychain.
        throw;
    }
    CloudReadOnlyBacking::Options options;
    options.cacheIdentity = cloudCacheIdentity(descriptor);
    options.forMount = forMount;
    options.records.storeFailureRecord = storeFailure;
    // The mount ID is captured as text by value, because the callback may run after the descriptor
    // is gone.
    options.records.deleteMountRecords = [mountID = descriptor.mountID.text()] {
        KeychainBackend::shared().perform([&](KeychainItems& items) {
            items.remove(kCloudMountService, mountID);
            items.remove(kCloudMountFailureService, mountID);
            items.remove(handover::kMountTokenService, mountID);
        });
    };
    return CloudReadOnlyBacking::make(std::move(reader), std::move(options));
}

}  // namespace tessarine::fsextension
