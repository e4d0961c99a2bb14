// What a cloud mount that gave up reports, and the key it is mounted under.

#include "app/volumes/cloud/cloud_object_mount.h"
#include "platform/text/localized_texts.h"

namespace tessarine {

std::string cloudMountKey(const CloudObjectLocator& locator) {
    // For an account "a1" and a file "f9" the key ends in ":a1:f9". The display name is left out,
    // so a renamed object still gets the same key.
    return "cloud:" + std::string(cloudProviderRawValue(locator.provider)) + ":" + locator.accountID + ":" +
           locator.fileID;
}

std::optional<MountError> cloudMountStopError(const std::string& name, const CloudAttachOutcome& outcome) {
    // Tested before the record because the attempts can also set this flag from the tool's and
    // extension's lines, when there is no record at all.
    if (outcome.invalidPassword) return MountError::invalidPassword(name);
    // Each code listed here returns, so the two flags after the switch count only when the module
    // left no record.
    if (const std::shared_ptr<const CloudMountFailureRecord>& record = outcome.failure) {
        switch (record->code) {
            case CloudMountFailureCode::cloudReadTimedOut:
                // The figure is the attach limit of 120 seconds, not a measured time: a read the
                // module gave up on earlier reports 120 too.
                return MountError::cloudMountTimedOut(name, kCloudAttachTimeout.count());
            case CloudMountFailureCode::notAuthenticated:
                return MountError::cloudMountFailed(name,
                                                    "The cloud account is no longer authenticated. Sign in again.");
            case CloudMountFailureCode::remoteObjectChanged:
                return MountError::cloudMountFailed(
                    name, std::string(localizedVolumeText(
                              "The cloud object changed after it was selected. Open it again from Finder.")));
            case CloudMountFailureCode::invalidRange:
                return MountError::cloudMountFailed(name,
                                                    "The provider returned an invalid byte range: " + record->message);
            case CloudMountFailureCode::invalidPassword:
                // The attempts set the flag for this code already.
                return MountError::invalidPassword(name);
            case CloudMountFailureCode::notAContainer:
            case CloudMountFailureCode::cancelled:
            case CloudMountFailureCode::provider:
            case CloudMountFailureCode::fileSystem:
                // These codes have no wording of their own, so the record's message reaches the
                // user as it stands.
                return MountError::cloudMountFailed(name, record->message);
        }
    }
    if (outcome.extensionDisabled) return MountError::extensionDisabled(name);
    if (outcome.timedOut) return MountError::cloudMountTimedOut(name, kCloudAttachTimeout.count());
    return std::nullopt;
}

}  // namespace tessarine
