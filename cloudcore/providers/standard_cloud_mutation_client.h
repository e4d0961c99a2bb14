#pragma once

// The changes of the four standard providers (create, upload, copy, move,
// delete), on the requester and transport of the standard client that holds
// it. A client built for Dropbox refuses every operation with
// CloudAccessError::invalidHTTPResponse before any request (an upload after
// its size probe). Identifiers are the providers' own, "/" the root; in a
// URL path an identifier is one percent-encoded segment. Every operation
// blocks and ends with CancellationError on a stop request.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "cloudcore/cloud_authorized_requester.h"
#include "cloudcore/cloud_clock.h"
#include "cloudcore/cloud_types.h"

namespace tessarine {

class CloudUploadCounts;

class StandardCloudMutationClient {
public:
    // The clock paces the waits for the providers' long operations (the system clock when none).
    StandardCloudMutationClient(CloudProviderKind provider, std::shared_ptr<CloudAuthorizedRequester> authorized,
                                std::shared_ptr<CloudHTTPExecuting> http, CloudClock* clock = nullptr)
        : provider_(provider),
          authorized_(std::move(authorized)),
          http_(std::move(http)),
          clock_(clock ? *clock : systemCloudClock()) {}

    CloudProviderKind provider() const noexcept { return provider_; }
    const std::shared_ptr<CloudAuthorizedRequester>& authorized() const noexcept { return authorized_; }
    const std::shared_ptr<CloudHTTPExecuting>& http() const noexcept { return http_; }

    // The folder, or the one already there when the provider shows it is the
    // one asked for, else CloudAccessError::filenameCollision. Only Google
    // Drive uses the creation identifier: it tags the folder with the
    // identifier's SHA-256 and returns a folder so tagged. An identifier must
    // be unique per creation: one reused for another name makes later
    // creations of that name in that folder fail with filenameCollision.
    CloudProviderItem createFolder(const std::string& parentID, const std::string& name,
                                   const std::string& creationIdentifier, std::stop_token stop) const;

    // Uploads the file, or returns the same file already at the destination
    // (Google Drive: tagged with the identifier's digest, of that name and
    // size; Yandex Disk: of that size and MD5) without sending its content.
    // progress gets (completed, total) in bytes of the file: the total before
    // any request, completed rising, below the total until the item is returned.
    CloudProviderItem uploadFile(const std::filesystem::path& contents, const std::string& parentID,
                                 const std::string& name, CloudConflictPolicy conflictPolicy,
                                 const std::string& creationIdentifier,
                                 const std::optional<CloudDate>& contentModificationDate, const CloudProgress& progress,
                                 std::stop_token stop) const;

    // A copy made by the provider. Google Drive refuses a namesake in the
    // destination (filenameCollision, or operationFailed for two files under
    // replace); OneDrive and Yandex Disk may answer with an operation, waited
    // for at most 240 times every 0.5 s on the client's clock.
    CloudProviderItem copyItem(const CloudItemReference& item, const std::string& destinationParentID,
                               const std::string& name, CloudConflictPolicy conflictPolicy, std::stop_token stop) const;

    // Moves, renames or both; the item as it is then. A reference's
    // metadataRevision must still be the item's: OneDrive and Box get it as
    // If-Match, Google Drive and Yandex Disk are asked first. No parent and
    // no name still sends the change (Yandex Disk: to its own path).
    CloudProviderItem moveItem(const CloudItemReference& item, const std::optional<std::string>& destinationParentID,
                               const std::optional<std::string>& newName, std::stop_token stop) const;
    // Google Drive: into the trash; Yandex Disk: not permanently. An item
    // already gone (404) is deleted.
    void deleteItem(const CloudItemReference& item, std::stop_token stop) const;
    // Return when the reference has no tag or the item still has it;
    // noSuchItem when the item is gone or trashed, else remoteObjectChanged.
    void verifyGoogleRevision(const CloudItemReference& item, std::stop_token stop) const;
    void verifyYandexRevision(const CloudItemReference& item, std::stop_token stop) const;

    // The signed-in user's drive, never empty.
    std::string oneDriveDriveID(std::stop_token stop) const;
    // Returns once the https monitor reports the operation done.
    void waitForOneDriveMonitor(const std::string& monitorURL, std::stop_token stop) const;
    // Returns once the change answered so is done: at once for 201, else its
    // operation (the 202 body's link, else its Location, on the Yandex Disk
    // API) must report success.
    void waitForYandexOperation(const CloudHTTPResult& started, std::stop_token stop) const;

    // The existing-item lookups. Google Drive: the first non-trashed item in
    // the parent tagged with the digest, or named so when no digest is given.
    std::optional<CloudProviderItem> findGoogleItem(const std::string& parentID, const std::string& name,
                                                    const std::optional<std::string>& creationIdentifierDigest,
                                                    std::stop_token stop) const;
    // The first child the provider filters by that name.
    std::optional<CloudProviderItem> findOneDriveChild(const std::string& parentID, const std::string& name,
                                                       std::stop_token stop) const;
    // The first of that exact name among the folder's first 1000 items.
    std::optional<CloudProviderItem> findBoxChild(const std::string& parentID, const std::string& name,
                                                  std::stop_token stop) const;
    // Nothing on 404.
    std::optional<CloudProviderItem> fetchYandexResource(const std::string& path, std::stop_token stop) const;

    // What Google Drive is asked to describe of one item.
    static constexpr const char* kGoogleItemFields =
        "id,name,mimeType,size,version,parents,md5Checksum,modifiedTime,appProperties";
    // And OneDrive.
    static constexpr const char* kOneDriveItemFields =
        "id,name,size,folder,eTag,file,fileSystemInfo,lastModifiedDateTime,parentReference";

    // The providers' answers about one item. The first three never fail: what
    // is missing or mistyped stays empty. Unlike the listing parsers, OneDrive
    // folders keep their eTag as revision.
    static CloudProviderItem googleItem(const nlohmann::json& object);
    static CloudProviderItem oneDriveItem(const nlohmann::json& object);
    static CloudProviderItem boxItem(const nlohmann::json& object);
    // Decodes the body itself: no JSON throws the reader's error, no object
    // with a string "path" CloudAccessError::invalidHTTPResponse.
    static CloudProviderItem yandexItem(const CloudBytes& body);

private:
    CloudProviderItem createGoogleDriveFolder(const std::string& parentID, const std::string& name,
                                              const std::string& creationIdentifier, std::stop_token stop) const;
    CloudProviderItem createOneDriveFolder(const std::string& parentID, const std::string& name,
                                           std::stop_token stop) const;
    CloudProviderItem createBoxFolder(const std::string& parentID, const std::string& name, std::stop_token stop) const;
    CloudProviderItem createYandexDiskFolder(const std::string& parentID, const std::string& name,
                                             std::stop_token stop) const;

    CloudProviderItem uploadGoogleDriveFile(const std::filesystem::path& contents, uint64_t size,
                                            const std::string& parentID, const std::string& name,
                                            CloudConflictPolicy conflictPolicy, const std::string& creationIdentifier,
                                            const std::optional<CloudDate>& contentModificationDate,
                                            CloudUploadCounts& counts, std::stop_token stop) const;
    CloudProviderItem uploadYandexDiskFile(const std::filesystem::path& contents, uint64_t size,
                                           const std::string& parentID, const std::string& name,
                                           CloudConflictPolicy conflictPolicy, CloudUploadCounts& counts,
                                           std::stop_token stop) const;
    CloudProviderItem uploadOneDriveFile(const std::filesystem::path& contents, uint64_t size,
                                         const std::string& parentID, const std::string& name,
                                         CloudConflictPolicy conflictPolicy,
                                         const std::optional<CloudDate>& contentModificationDate,
                                         CloudUploadCounts& counts, std::stop_token stop) const;
    // Box refuses `replace`; below 20 MiB one multipart request, else a session.
    CloudProviderItem uploadBoxFile(const std::filesystem::path& contents, uint64_t size, const std::string& parentID,
                                    const std::string& name, CloudConflictPolicy conflictPolicy,
                                    const std::optional<CloudDate>& contentModificationDate, CloudUploadCounts& counts,
                                    std::stop_token stop) const;
    CloudProviderItem uploadBoxFileInSession(const std::filesystem::path& contents, uint64_t size,
                                             const std::string& parentID, const std::string& name,
                                             const std::optional<CloudDate>& contentModificationDate,
                                             CloudUploadCounts& counts, std::stop_token stop) const;
    // The body of the commit's 201, after at most 60 answers 202.
    CloudBytes pollBoxUploadCommit(const std::string& commitURL, const CloudBytes& body, const std::string& digest,
                                   std::stop_token stop) const;
    // The item as the date PATCH leaves it; unchanged without a date.
    CloudProviderItem applyOneDriveModificationDate(CloudProviderItem item,
                                                    const std::optional<CloudDate>& contentModificationDate,
                                                    std::stop_token stop) const;
    // The body as the content of the request, without Authorization.
    CloudHTTPResult sendContent(CloudHTTPRequest request, const std::filesystem::path& contents, uint64_t size,
                                CloudUploadCounts& counts, std::stop_token stop) const;

    const CloudServiceEndpoints& endpoints() const noexcept { return authorized_->settings().endpoints; }

    const CloudProviderKind provider_;
    const std::shared_ptr<CloudAuthorizedRequester> authorized_;
    const std::shared_ptr<CloudHTTPExecuting> http_;
    CloudClock& clock_;
};

}  // namespace tessarine
