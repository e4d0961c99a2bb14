#pragma once

// The rules every change operation of the providers shares: which statuses
// become which errors, how answers are read, how each provider writes its
// root folder, the Yandex Disk and Dropbox child paths, and the date form
// sent to providers.

#include <cstdint>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_http_types.h"
#include "cloudcore/cloud_types.h"

namespace tessarine {

// The error of a status that a step of Google Drive, OneDrive, Box or Yandex
// Disk did not accept: 401, 403, 404, 409 and 412 by kind, any other as httpStatus.
CloudAccessError cloudAccessError(int status);

// Returns when the status is one of `accepted` (an exact set), else throws cloudAccessError(status).
void cloudRequireStatus(const CloudHTTPResponse& response, std::initializer_list<int> accepted);

// Dropbox's own table: as above, but 412 stays httpStatus.
void cloudCheckDropboxStatus(const CloudHTTPResponse& response, std::initializer_list<int> accepted);

// An answer body that must hold a JSON object: what is no JSON (an empty body
// too) throws the reader's error, another top-level value invalidHTTPResponse.
nlohmann::json cloudJSONObjectBody(const CloudBytes& body);

// "/" and only "/" names an account's root folder.
inline bool isCloudRoot(const std::string& identifier) { return identifier == "/"; }

// The identifier as the provider writes it in a request: the root as "root"
// (Google Drive, OneDrive), "0" (Box), "disk:/" (Yandex Disk) or "" (Dropbox).
std::string cloudProviderFolder(CloudProviderKind provider, const std::string& identifier);

// The child's path: "disk:/" or the parent without its outer "/"s, one "/"
// unless the base ends with ":/", then the name as it is.
std::string yandexDiskPath(const std::string& parentID, const std::string& name);

// "/" followed by the non-empty ones of (parent without its outer "/"s, name) joined by "/".
std::string dropboxPath(const std::string& parentID, const std::string& name);

// The compact text of a request body.
CloudBytes cloudJSONBytes(const nlohmann::json& json);

// Digests as providers write them: hex in either case.
bool cloudEqualsIgnoringCase(const std::string& a, const std::string& b);

// The provider must describe what it stored as the file that was probed: an
// item of another size throws invalidHTTPResponse, since the file changed
// under the transfer.
CloudProviderItem cloudSameSizeAs(CloudProviderItem item, uint64_t size);

// ISO 8601 in UTC without fractional seconds: 2024-05-01T09:30:00Z.
std::string cloudDateText(CloudDate date);

}  // namespace tessarine
