/*
 * Builds the mount errors and turns them into text for the user. A factory stores the kind and
 * just the details that kind needs; description later picks the sentence by kind, lines up those
 * details with its placeholders and formats both, while recoverySuggestion adds advice for some
 * kinds. The factories, localizationKey and description therefore have to agree on each kind: a
 * detail that is not stored shows up as an empty or default value in the sentence. Two further
 * errors, for missing disk space and for cloud volumes still in use, format their text the same
 * way.
 */
#include "app/volumes/mount_error.h"

#include "app/volumes/volume_texts.h"

namespace tessarine {

// Expands to the whole body of a factory: create the error, run the assignments, return it.
// Several assignments have to be joined by commas inside one pair of parentheses, because a bare
// comma would split them into extra macro arguments. The semicolon after the use completes the
// return statement.
#define TESSARINE_MOUNT_ERROR_CASE(kind, body) \
    MountError error(Kind::kind);              \
    body;                                      \
    return error

MountError MountError::notAContainer(std::string name, int32_t code) {
    TESSARINE_MOUNT_ERROR_CASE(notAContainer, (error.name_ = std::move(name), error.code_ = code));
}
MountError MountError::archiveNeedsFileRoute(std::string name) {
    TESSARINE_MOUNT_ERROR_CASE(archiveNeedsFileRoute, error.name_ = std::move(name));
}
MountError MountError::unreadable(std::string name, std::string reason) {
    TESSARINE_MOUNT_ERROR_CASE(unreadable, (error.name_ = std::move(name), error.reason_ = std::move(reason)));
}
MountError MountError::invalidPassword(std::string name) {
    TESSARINE_MOUNT_ERROR_CASE(invalidPassword, error.name_ = std::move(name));
}
MountError MountError::cannotOpen(std::string name, std::string reason) {
    TESSARINE_MOUNT_ERROR_CASE(cannotOpen, (error.name_ = std::move(name), error.reason_ = std::move(reason)));
}
// Reads the same as cannotOpen in description; the separate kind lets a caller tell the two apart.
MountError MountError::ntfsWriteUnavailable(std::string name, std::string reason) {
    TESSARINE_MOUNT_ERROR_CASE(ntfsWriteUnavailable,
                               (error.name_ = std::move(name), error.reason_ = std::move(reason)));
}
MountError MountError::inUse(std::string name, std::string holder) {
    TESSARINE_MOUNT_ERROR_CASE(inUse, (error.name_ = std::move(name), error.holder_ = std::move(holder)));
}
MountError MountError::alreadyMounted(MountedVolume volume) {
    // The comma operator runs left to right, so the name is copied before the volume is moved
    // away. Swapping the two would read the name from a moved-from object.
    TESSARINE_MOUNT_ERROR_CASE(alreadyMounted, (error.name_ = volume.name, error.volume_ = std::move(volume)));
}
MountError MountError::mountInProgress(std::string name) {
    TESSARINE_MOUNT_ERROR_CASE(mountInProgress, error.name_ = std::move(name));
}
MountError MountError::mountLimitReached(int64_t limit) {
    // count_ serves two kinds: here it is the limit, in cloudMountTimedOut it is a number of
    // seconds.
    TESSARINE_MOUNT_ERROR_CASE(mountLimitReached, error.count_ = limit);
}
MountError MountError::cloudAccountChanging(CloudProviderKind provider) {
    TESSARINE_MOUNT_ERROR_CASE(cloudAccountChanging, error.provider_ = provider);
}
MountError MountError::lockFailed(std::string name, std::string reason) {
    TESSARINE_MOUNT_ERROR_CASE(lockFailed, (error.name_ = std::move(name), error.reason_ = std::move(reason)));
}
MountError MountError::keychain(std::string reason) {
    TESSARINE_MOUNT_ERROR_CASE(keychain, error.reason_ = std::move(reason));
}
MountError MountError::mountFailed(std::string name, std::string reason) {
    TESSARINE_MOUNT_ERROR_CASE(mountFailed, (error.name_ = std::move(name), error.reason_ = std::move(reason)));
}
MountError MountError::ejectFailed(std::string name, std::string reason) {
    TESSARINE_MOUNT_ERROR_CASE(ejectFailed, (error.name_ = std::move(name), error.reason_ = std::move(reason)));
}
MountError MountError::extensionDisabled(std::string name) {
    TESSARINE_MOUNT_ERROR_CASE(extensionDisabled, error.name_ = std::move(name));
}
MountError MountError::mountPermissionDenied(std::string name, std::string reason) {
    TESSARINE_MOUNT_ERROR_CASE(mountPermissionDenied,
                               (error.name_ = std::move(name), error.reason_ = std::move(reason)));
}
MountError MountError::subsystemUnresponsive(std::string name) {
    TESSARINE_MOUNT_ERROR_CASE(subsystemUnresponsive, error.name_ = std::move(name));
}
MountError MountError::cloudMountTimedOut(std::string name, int64_t seconds) {
    TESSARINE_MOUNT_ERROR_CASE(cloudMountTimedOut, (error.name_ = std::move(name), error.count_ = seconds));
}
MountError MountError::cloudMountFailed(std::string name, std::string reason) {
    TESSARINE_MOUNT_ERROR_CASE(cloudMountFailed, (error.name_ = std::move(name), error.reason_ = std::move(reason)));
}
// The two kinds without details are constructed directly, as there is nothing to assign.
MountError MountError::applicationTerminating() { return MountError(Kind::applicationTerminating); }
MountError MountError::hiddenProtectionNeedsSynchronousWrites() {
    return MountError(Kind::hiddenProtectionNeedsSynchronousWrites);
}

#undef TESSARINE_MOUNT_ERROR_CASE

// The English sentence itself is the lookup key, so a changed wording is also a changed key. The
// number and order of placeholders must match the arguments in description: inUse has two, filled
// with the name and then the holder. The switch has no default, which lets a compiler warn when a
// new kind is left out.
std::string MountError::localizationKey() const {
    switch (kind_) {
        case Kind::notAContainer:
            return "“%@” is not a Tessarine storage (probe code %d).";
        case Kind::archiveNeedsFileRoute:
            return "“%@” is a Tessarine archive (.tva). TVA archives require macOS 27 or later.";
        case Kind::unreadable:
            return "“%@” cannot be read: %@";
        case Kind::invalidPassword:
            return "The password for “%@” is incorrect.";
        case Kind::cannotOpen:
        case Kind::ntfsWriteUnavailable:
            return "“%@” cannot be opened: %@";
        case Kind::inUse:
            return "“%@” is already in use on %@.";
        case Kind::alreadyMounted:
            return "“%@” is already mounted at %@.";
        case Kind::mountInProgress:
            return "“%@” is being mounted.";
        case Kind::mountLimitReached:
            return "No more than %lld encrypted storages can be mounted at the same time.";
        case Kind::cloudAccountChanging:
            return "%@ is being disconnected. Wait for that operation to finish.";
        case Kind::lockFailed:
            return "“%@” cannot be marked as in use: %@";
        case Kind::keychain:
            return "The password could not be handed to the file system extension: %@";
        case Kind::mountFailed:
        // These kinds share a sentence but not their advice: recoverySuggestion has none for
        // mountFailed and a different one for each of the other two.
        case Kind::mountPermissionDenied:
        case Kind::cloudMountFailed:
            return "“%@” could not be mounted. %@";
        case Kind::ejectFailed:
            return "“%@” could not be ejected. %@";
        case Kind::extensionDisabled:
            return "“%@” could not be mounted because the Tessarine File System extension is switched off.";
        case Kind::subsystemUnresponsive:
            return "“%@” could not be mounted because the macOS disk-image system is not responding.";
        case Kind::cloudMountTimedOut:
            return "“%@” could not be mounted because cloud reading did not finish within %lld seconds.";
        case Kind::applicationTerminating:
            return "Tessarine Mount is quitting and cannot start another mount.";
        case Kind::hiddenProtectionNeedsSynchronousWrites:
            return "macOS could not mount the storage with the synchronous writes required to protect hidden volumes.";
    }
    // Reached only if kind_ holds a value outside the cases above; the key is then empty.
    return {};
}

// Collects the arguments in placeholder order, with numbers already turned into text. For
// notAContainer with the name "a" and code -5 the list is {"a", "-5"}, meant for %@ and %d in that
// order. A new kind needs a case both here and in localizationKey.
std::string MountError::description() const {
    std::vector<std::string> arguments;
    switch (kind_) {
        case Kind::notAContainer:
            arguments = {name_, std::to_string(code_)};
            break;
        case Kind::unreadable:
        case Kind::cannotOpen:
        case Kind::ntfsWriteUnavailable:
        case Kind::lockFailed:
        case Kind::mountFailed:
        case Kind::mountPermissionDenied:
        case Kind::cloudMountFailed:
        case Kind::ejectFailed:
            arguments = {name_, reason_};
            break;
        case Kind::inUse:
            arguments = {name_, holder_};
            break;
        case Kind::alreadyMounted:
            // The alreadyMounted factory sets volume_, so its own name and mount point are used;
            // the fallback avoids reading an empty optional and leaves the place blank.
            arguments = {volume_ ? volume_->name : name_, volume_ ? volume_->mountPoint : std::string()};
            break;
        case Kind::mountLimitReached:
            arguments = {std::to_string(count_)};
            break;
        case Kind::cloudAccountChanging:
            // The factory for this kind sets the provider; the fallback only keeps the empty
            // optional from being read.
            arguments = {std::string(cloudProviderDisplayName(provider_.value_or(CloudProviderKind::googleDrive)))};
            break;
        case Kind::keychain:
            arguments = {reason_};
            break;
        case Kind::cloudMountTimedOut:
            arguments = {name_, std::to_string(count_)};
            break;
        case Kind::archiveNeedsFileRoute:
        case Kind::invalidPassword:
        case Kind::mountInProgress:
        case Kind::extensionDisabled:
        case Kind::subsystemUnresponsive:
            arguments = {name_};
            break;
        case Kind::applicationTerminating:
        // No placeholders in these two sentences, so the list stays empty.
        case Kind::hiddenProtectionNeedsSynchronousWrites:
            break;
    }
    return formatVolumeText(localizationKey(), arguments);
}

// Gives advice only where the user can act on the kind of failure; otherwise the result is
// nullopt, not an empty text. None of these texts has placeholders, so they are looked up without
// formatting.
std::optional<std::string> MountError::recoverySuggestion() const {
    // A view is enough, as it is only ever pointed at string literals, which live as long as the
    // program.
    std::string_view key;
    switch (kind_) {
        case Kind::archiveNeedsFileRoute:
            key =
                "Archives grow while in use, so they need the file-based mount route of macOS 27 or later. Open the "
                "archive in Tessarine Ruzizuro instead.";
            break;
        case Kind::inUse:
            key =
                "Close the storage there first. If it is no longer open anywhere, the mark is stale; Tessarine "
                "Ruzizuro or Tessarine for Windows can clear it.";
            break;
        case Kind::mountLimitReached:
            key = "Eject one of the mounted encrypted storages, then try again.";
            break;
        case Kind::extensionDisabled:
            key =
                "Switch on “Tessarine File System” in System Settings › General › Login Items & Extensions › File "
                "System Extensions, then try again. macOS switches it off again each time the app is updated.";
            break;
        case Kind::mountPermissionDenied:
            key =
                "Check that “Tessarine File System” is enabled in System Settings › General › Login Items & "
                "Extensions › File System Extensions, then try again.";
            break;
        case Kind::subsystemUnresponsive:
            key = "Restart the Mac to clear the disk-image system, then try again.";
            break;
        case Kind::cloudMountTimedOut:
            key = "Check the cloud connection and try again. No complete local copy of the storage was created.";
            break;
        case Kind::cloudMountFailed:
            key = "Check the cloud connection and account authorization, then try again.";
            break;
        case Kind::hiddenProtectionNeedsSynchronousWrites:
            key = "Open the storage read-only, or use a file system that supports synchronous writes.";
            break;
        // Kinds such as invalidPassword or ejectFailed end here, and so does a new kind until it
        // is given a case of its own.
        default:
            return std::nullopt;
    }
    return std::string(localizedVolumeText(key));
}

std::string StorageCreationError::description() const {
    // The order matters: the required size fills the first placeholder, the available size the
    // second.
    return formatVolumeText(
        "There is not enough free space to create this storage. It requires %@, but only %@ is available.",
        {formattedByteCount(required_), formattedByteCount(available_)});
}

// Lists the volumes that still depend on the provider, in the order of failures_. Two failures for
// "A" and "B" give "A, B".
std::string DependentCloudVolumesBusyError::description() const {
    std::string names;
    for (const VolumeEjectFailure& failure : failures_) {
        // Testing the text so far puts the separator between names and not before the first one.
        if (!names.empty()) names += ", ";
        names += failure.volume.name;
    }
    return formatVolumeText("%@ is still used by mounted encrypted storage: %@.",
                            {std::string(cloudProviderDisplayName(provider_)), names});
}

}  // namespace tessarine
