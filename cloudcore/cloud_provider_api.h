#pragma once

// The one interface through which every cloud feature uses a cloud drive.
// Clients are shared between threads; every operation but provider() and
// close() blocks, and ends with CancellationError on a stop request.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "cloudcore/cloud_http_types.h"
#include "cloudcore/cloud_types.h"

namespace tessarine {

// What an operation that this build does not have yet throws:
// CloudAccessError::operationFailed with a text saying so.
[[noreturn]] void throwCloudOperationUnavailable();

class CloudProviderAPI {
public:
    virtual ~CloudProviderAPI() = default;

    virtual CloudProviderKind provider() const noexcept = 0;
    // "/" is the drive's root; a nil cursor asks for the first page, and the
    // last page has none.
    virtual CloudProviderItemPage cloudItems(const std::string& folderID, const std::optional<std::string>& cursor,
                                             std::stop_token stop) = 0;
    virtual CloudBytes cloudRead(const std::string& fileID, const std::string& revision, uint64_t size, uint64_t offset,
                                 uint64_t length, std::stop_token stop) = 0;
    // registerTask, when given, receives each transfer so that the caller can cancel it.
    virtual void cloudDownload(const std::string& fileID, const std::string& revision, uint64_t size,
                               const std::filesystem::path& destination, const CloudProgress& progress,
                               const std::optional<CloudRegisterTask>& registerTask, std::stop_token stop) = 0;
    virtual CloudProviderItem createFolder(const std::string& parentID, const std::string& name,
                                           const std::string& creationIdentifier, std::stop_token stop) = 0;
    virtual CloudProviderItem uploadFile(const std::filesystem::path& contents, const std::string& parentID,
                                         const std::string& name, CloudConflictPolicy conflictPolicy,
                                         const std::string& creationIdentifier,
                                         const std::optional<CloudDate>& contentModificationDate,
                                         const CloudProgress& progress, std::stop_token stop) = 0;
    virtual CloudProviderItem copyItem(const CloudItemReference& item, const std::string& destinationParentID,
                                       const std::string& name, CloudConflictPolicy conflictPolicy,
                                       std::stop_token stop) = 0;
    // A nil parent or name keeps it.
    virtual CloudProviderItem moveItem(const CloudItemReference& item,
                                       const std::optional<std::string>& destinationParentID,
                                       const std::optional<std::string>& newName, std::stop_token stop) = 0;
    virtual void deleteItem(const CloudItemReference& item, std::stop_token stop) = 0;
    // Closes the client's transport; later requests fail with CloudAccessError::closed.
    virtual void close() = 0;

    // The upload without a content modification date.
    CloudProviderItem uploadFile(const std::filesystem::path& contents, const std::string& parentID,
                                 const std::string& name, CloudConflictPolicy conflictPolicy,
                                 const std::string& creationIdentifier, const CloudProgress& progress,
                                 std::stop_token stop) {
        return uploadFile(contents, parentID, name, conflictPolicy, creationIdentifier, std::nullopt, progress,
                          std::move(stop));
    }
};

}  // namespace tessarine
