#pragma once

// One cloud object mount in flight, carried from the preparation through the
// hand-over and the attach attempts to the success or the stop.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/secret_string.h"
#include "app/volumes/local_mount_attempt.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

// How long one attach of a cloud object may take; the messages of a mount
// that timed out give the same figure.
inline constexpr std::chrono::seconds kCloudAttachTimeout{120};

struct CloudObjectMount {
    CloudObjectLocator locator;
    SecretString password;
    std::optional<std::string> itemIdentifier;
    std::optional<bool> reveal;  // none: the "RevealAfterMount" setting decides

    std::string name;          // the volume name; it names every error too
    std::string providerName;  // the provider's display name
    std::string key;           // the entry in `mounting`
    CloudMountDescriptor descriptor;
    std::string proxyPath;           // as the proxy's creation answered it
    std::string canonicalProxyPath;  // the entry in activeCloudProxyPaths
};

// How the attach attempts ended: an attachment with a device and a mount
// point, or the stop with what the last attempt left to decide the error by.
struct CloudAttachOutcome {
    std::optional<RawImageAttachment> attached;
    std::string lastLine;
    std::shared_ptr<const CloudMountFailureRecord> failure;  // read after the last attempt
    bool invalidPassword = false;
    bool extensionDisabled = false;
    bool timedOut = false;
};

// The mount key of a cloud object: "cloud:" provider ":" account ":" file.
std::string cloudMountKey(const CloudObjectLocator& locator);

// The error of a stopped mount, first match wins: the invalid-password flag,
// then the failure record's code, then the extension-disabled and timed-out
// flags. None when nothing told more than the extension's lines or the
// tool's last line: the caller reports mountFailed with that detail.
std::optional<MountError> cloudMountStopError(const std::string& name, const CloudAttachOutcome& outcome);

}  // namespace tessarine
