#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cloudcore/cloud_clock.h"
#include "cloudcore/cloud_http_executing.h"
#include "cloudcore/cloud_provider_api.h"
#include "cloudcore/cloud_random_access_reader.h"
#include "cloudcore/cloud_service_settings.h"
#include "cloudcore/records/cloud_mount_records.h"

namespace tessarine {

// The bytes of the cloud file a mount record names, through the provider
// client of its account at the revision the mount was chosen at. The reader
// owns the client; the lock guards only the closed state and is never held
// across a request.
class CloudProviderRandomAccessReader final : public CloudRandomAccessReader {
public:
    // What the extension's readers and listings ask of their transport.
    static constexpr double kRequestTimeout = 30.0;
    static constexpr double kResourceTimeout = 3600.0;
    // The application asks OneDrive for this scope; refreshes must ask the same.
    static constexpr const char* kOneDriveScope = "Files.ReadWrite offline_access";

    // A client from the factory over the account's token broker. Throws
    // CloudAccessError remoteObjectChanged for a size of 0 or an absent or
    // empty revision (before anything else), notAuthenticated when no
    // credential is stored, or the factory's error. Blocking.
    static std::shared_ptr<CloudProviderRandomAccessReader> make(const CloudMountDescriptor& descriptor,
                                                                 std::shared_ptr<CloudHTTPExecuting> http,
                                                                 const CloudServiceSettings& settings,
                                                                 CloudClock& clock = systemCloudClock());

    // Over a client already made; the same refusal of the locator.
    CloudProviderRandomAccessReader(const CloudObjectLocator& locator, std::shared_ptr<CloudProviderAPI> client);

    uint64_t length() const noexcept override { return size_; }
    // CloudAccessError closed after close() (for length 0 too), the
    // client's error unchanged, invalidContentRange without a header when the
    // answer is not exactly `length` bytes.
    CloudBytes read(uint64_t offset, uint64_t length, std::stop_token stop) override;
    // Closes the client the first time.
    void close() override;

private:
    uint64_t size_;
    std::string fileID_;
    std::string revision_;
    std::shared_ptr<CloudProviderAPI> client_;
    std::mutex stateLock_;
    bool isClosed_ = false;
};

}  // namespace tessarine
