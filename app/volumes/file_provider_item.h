#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <string>

#include "engine/interface/policy/storage_url.h"

namespace tessarine {

// The domain identifier of the cloud account that keeps the file at a URL,
// or none for a file of no account. Blocking; any thread.
using FileProviderDomainLookup = std::function<std::optional<std::string>(const StorageURL& url)>;

// Whether a cloud account keeps the file at `url` rather than a local folder:
// true exactly when `lookup` answers a domain identifier. An absent lookup
// (no cloud accounts in this application) and a failed one answer false.
// The lookup runs off the main actor.
QCoro::Task<bool> isFileProviderItem(StorageURL url, FileProviderDomainLookup lookup = {});

}  // namespace tessarine
