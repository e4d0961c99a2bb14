#pragma once

// The client of Google Drive, OneDrive, Box and Yandex Disk accounts: folder
// listings here, reads and downloads over the same requester, changes
// forwarded to its mutation client. One transport is shared by all three;
// close() closes it, after which every request fails with CloudAccessError::closed.
//
// Reads and downloads pin a file by the size and revision recorded when it
// was selected: Google Drive, OneDrive and Yandex Disk compare both with a
// fresh metadata answer before and after the bytes come, Box asks for the
// recorded version. OneDrive and Yandex Disk bytes come from download URLs
// the provider issues per file; they are credentials, kept in memory only,
// never logged and never in an error text.

#include <map>
#include <memory>
#include <mutex>

#include "cloudcore/cloud_authorized_requester.h"
#include "cloudcore/cloud_clock.h"
#include "cloudcore/cloud_provider_api.h"
#include "cloudcore/providers/standard_cloud_mutation_client.h"

namespace tessarine {

class StandardCloudAPIClient final : public CloudProviderAPI {
public:
    StandardCloudAPIClient(CloudProviderKind provider, std::shared_ptr<CloudHTTPExecuting> http,
                           std::shared_ptr<CloudAuthorizedRequester> authorized,
                           std::shared_ptr<StandardCloudMutationClient> mutations,
                           CloudClock& clock = systemCloudClock());

    // Download URLs are reused while younger than this many seconds.
    static constexpr double kTemporaryURLMaximumAge = 3000;

    const std::shared_ptr<CloudHTTPExecuting>& http() const noexcept { return http_; }
    const std::shared_ptr<CloudAuthorizedRequester>& authorized() const noexcept { return authorized_; }
    const std::shared_ptr<StandardCloudMutationClient>& mutations() const noexcept { return mutations_; }

    using CloudProviderAPI::uploadFile;
    CloudProviderKind provider() const noexcept override { return provider_; }
    // Dropbox: CloudAccessError::invalidHTTPResponse, nothing sent.
    CloudProviderItemPage cloudItems(const std::string& folderID, const std::optional<std::string>& cursor,
                                     std::stop_token stop) override;
    // Exactly bytes offset to offset + length - 1, or a throw: invalidRange
    // before anything is sent (Dropbox too), remoteObjectChanged, httpStatus,
    // invalidContentRange, invalidHTTPResponse, or the transport's error.
    CloudBytes cloudRead(const std::string& fileID, const std::string& revision, uint64_t size, uint64_t offset,
                         uint64_t length, std::stop_token stop) override;
    // Size 0 writes an empty file and sends nothing. Once a transfer has
    // begun, a failure leaves no file at the destination.
    void cloudDownload(const std::string& fileID, const std::string& revision, uint64_t size,
                       const std::filesystem::path& destination, const CloudProgress& progress,
                       const std::optional<CloudRegisterTask>& registerTask, std::stop_token stop) override;
    CloudProviderItem createFolder(const std::string& parentID, const std::string& name,
                                   const std::string& creationIdentifier, std::stop_token stop) override;
    CloudProviderItem uploadFile(const std::filesystem::path& contents, const std::string& parentID,
                                 const std::string& name, CloudConflictPolicy conflictPolicy,
                                 const std::string& creationIdentifier,
                                 const std::optional<CloudDate>& contentModificationDate, const CloudProgress& progress,
                                 std::stop_token stop) override;
    CloudProviderItem copyItem(const CloudItemReference& item, const std::string& destinationParentID,
                               const std::string& name, CloudConflictPolicy conflictPolicy,
                               std::stop_token stop) override;
    CloudProviderItem moveItem(const CloudItemReference& item, const std::optional<std::string>& destinationParentID,
                               const std::optional<std::string>& newName, std::stop_token stop) override;
    void deleteItem(const CloudItemReference& item, std::stop_token stop) override;
    // Empties the temporary-URL cache, then closes the shared transport. Final; a second call is harmless.
    void close() override;

private:
    // A provider-issued download URL and when it was handed out.
    struct CachedTemporaryURL {
        std::string url;
        CloudDate createdAt = 0;
    };

    struct RemoteRevision {
        uint64_t size = 0;
        std::string revision;
    };

    // The last byte of the range; invalidRange for an empty or overflowing one, or one past the end.
    static uint64_t validatedLastByte(uint64_t offset, uint64_t length, uint64_t size);
    // remoteObjectChanged unless the metadata still shows that size and revision.
    void checkRevision(const std::string& fileID, const std::string& revision, uint64_t size,
                       const std::stop_token& stop) const;
    RemoteRevision remoteRevision(const std::string& fileID, const std::stop_token& stop) const;
    CloudHTTPRequest revisionRequest(const std::string& fileID, const std::string& accessToken) const;
    std::string googleContentURL(const std::string& fileID) const;
    std::string boxContentURL(const std::string& fileID, const std::string& revision) const;
    // The cached download URL while young enough, else a fresh one, stored.
    std::string temporaryDownloadURL(const std::string& fileID, const std::stop_token& stop);
    std::string fetchOneDriveDownloadURL(const std::string& itemID, const std::stop_token& stop) const;
    std::string fetchYandexDownloadURL(const std::string& path, const std::stop_token& stop) const;
    void discardTemporaryURL(const std::string& fileID);
    // The statuses after which a download URL is replaced and the transfer made once more.
    static bool refusesTemporaryURL(int status) noexcept;
    // A download URL's ranged GET: no Authorization, the URL authorizes itself.
    static CloudHTTPRequest temporaryURLRequest(const std::string& url, uint64_t first, uint64_t last);
    CloudBytes rangedData(const std::string& url, uint64_t offset, uint64_t last, uint64_t size,
                          const std::stop_token& stop) const;
    // From the file's download URL; after 401, 403 or 404 once more from a new one.
    CloudBytes temporaryURLRead(const std::string& fileID, uint64_t offset, uint64_t last, uint64_t size,
                                const std::stop_token& stop);
    CloudHTTPRequest googleDownloadRequest(const std::string& fileID, const std::string& accessToken,
                                           uint64_t lastByte) const;
    static CloudHTTPRequest boxDownloadRequest(const std::string& urlString, const std::string& accessToken,
                                               uint64_t lastByte);

    const CloudProviderKind provider_;
    const std::shared_ptr<CloudHTTPExecuting> http_;
    const std::shared_ptr<CloudAuthorizedRequester> authorized_;
    const std::shared_ptr<StandardCloudMutationClient> mutations_;
    CloudClock& clock_;
    std::mutex temporaryURLLock_;
    std::map<std::string, CachedTemporaryURL> temporaryURLs_;
};

}  // namespace tessarine
