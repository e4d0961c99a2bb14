#pragma once

// One page of a folder's children on each standard provider, 200 entries a
// page, through the account's requester. "/" names the drive's root. A
// listing that cannot go on without repeating itself (a cursor handed back
// unchanged, an empty page below the total) ends or fails; it never loops.

#include <optional>
#include <stop_token>
#include <string>

#include "cloudcore/cloud_authorized_requester.h"

namespace tessarine {

inline constexpr int kCloudListingPageSize = 200;

// The cursor is the answer's "nextPageToken".
CloudProviderItemPage listGoogleDriveFolder(const CloudAuthorizedRequester& authorized, const std::string& folderID,
                                            const std::optional<std::string>& cursor, std::stop_token stop);
// The cursor is the answer's "@odata.nextLink"; it is followed only on the
// scheme, host and port of the Graph base (else invalidHTTPResponse, nothing sent).
CloudProviderItemPage listOneDriveFolder(const CloudAuthorizedRequester& authorized, const std::string& folderID,
                                         const std::optional<std::string>& cursor, std::stop_token stop);
// The cursors are the decimal offsets of the next page.
CloudProviderItemPage listBoxFolder(const CloudAuthorizedRequester& authorized, const std::string& folderID,
                                    const std::optional<std::string>& cursor, std::stop_token stop);
CloudProviderItemPage listYandexDiskFolder(const CloudAuthorizedRequester& authorized, const std::string& folderID,
                                           const std::optional<std::string>& cursor, std::stop_token stop);

}  // namespace tessarine
