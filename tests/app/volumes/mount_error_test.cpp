/*
 * Compares the user-visible sentences of mount errors, storage creation errors, busy cloud volumes
 * and extension status with literal text. Most tests walk a table whose rows pair a value with its
 * expected wording, so a changed sentence has to be changed here too. The values come from
 * factories, constructors and static functions, so no volume manager is built and nothing is
 * mounted. The tests share only constants and one helper, and may run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/runtime/error_texts.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/volume_manager.h"
#include "app/volumes/volume_texts.h"

namespace tessarine {
namespace {

// One expected row. A suggestion of nullopt demands that the error offers none at all; an empty
// string would not compare equal to it.
struct ErrorText {
    MountError error;
    std::string description;
    std::optional<std::string> suggestion;
};

// Sets only the two fields these sentences print and leaves the rest at their defaults. The
// already-mounted text shows both name and mount point, the busy cloud text only the name.
MountedVolume volumeNamed(const std::string& name, const std::string& mountPoint) {
    MountedVolume volume;
    volume.name = name;
    volume.mountPoint = mountPoint;
    return volume;
}

// The texts as the volume manager's design gives them, with the Linux wording
// of the texts that name macOS places.
const std::string kExtensionSuggestion =
    "Make sure that “Tessarine File System” (tessarinefs) is installed and that FUSE is available (/dev/fuse exists "
    "and you may open it), then try again.";
// Belongs to mountPermissionDenied, while the suggestion above belongs to extensionDisabled. The
// two are close in wording but not interchangeable, since the table compares them exactly.
const std::string kPermissionSuggestion =
    "Check that “Tessarine File System” (tessarinefs) may use FUSE (/dev/fuse exists and you may open it), then try "
    "again.";

// Each row is checked through the error's own accessors and through both functions that build the
// displayed text. An error of a new kind needs a row here and a higher count at the end of the
// test.
TEST(MountErrorTexts, EveryCaseReadsAsWritten) {
    // notAContainer has two rows because the probe code must print as a plain signed decimal: -5
    // keeps its sign and 65535 does not wrap to -1. cannotOpen and ntfsWriteUnavailable read the
    // same, yet count as separate kinds.
    const std::vector<ErrorText> table = {
        {MountError::notAContainer("Box", -5), "“Box” is not a Tessarine storage (probe code -5).", std::nullopt},
        {MountError::notAContainer("Box", 65535), "“Box” is not a Tessarine storage (probe code 65535).", std::nullopt},
        {MountError::archiveNeedsFileRoute("Notes"),
         "“Notes” is a Tessarine archive (.tva). TVA archives require the file route of tessarinefs.",
         "Archives grow while in use, so they need the file-based mount route of tessarinefs. Open the archive in "
         "Tessarine Ruzizuro instead."},
        {MountError::unreadable("Box", "Input/output error"), "“Box” cannot be read: Input/output error", std::nullopt},
        {MountError::invalidPassword("Box"), "The password for “Box” is incorrect.", std::nullopt},
        {MountError::cannotOpen("Box", "why"), "“Box” cannot be opened: why", std::nullopt},
        {MountError::ntfsWriteUnavailable("Box", "why"), "“Box” cannot be opened: why", std::nullopt},
        {MountError::inUse("Box", "“Desk” (Tessarine Mount)"), "“Box” is already in use on “Desk” (Tessarine Mount).",
         "Close the storage there first. If it is no longer open anywhere, the mark is stale; Tessarine Ruzizuro or "
         "Tessarine for Windows can clear it."},
        {MountError::alreadyMounted(volumeNamed("Vault", "/media/u/Vault")),
         "“Vault” is already mounted at /media/u/Vault.", std::nullopt},
        {MountError::mountInProgress("Box"), "“Box” is being mounted.", std::nullopt},
        {MountError::mountLimitReached(4), "No more than 4 encrypted storages can be mounted at the same time.",
         "Eject one of the mounted encrypted storages, then try again."},
        {MountError::cloudAccountChanging(CloudProviderKind::yandexDisk),
         "Yandex Disk is being disconnected. Wait for that operation to finish.", std::nullopt},
        {MountError::lockFailed("Box", "busy"), "“Box” cannot be marked as in use: busy", std::nullopt},
        {MountError::keychain("denied"), "The password could not be handed to the file system extension: denied",
         std::nullopt},
        {MountError::mountFailed("Box", "It failed."), "“Box” could not be mounted. It failed.", std::nullopt},
        {MountError::ejectFailed("Box", "Close the encrypted storages opened from this volume first."),
         "“Box” could not be ejected. Close the encrypted storages opened from this volume first.", std::nullopt},
        {MountError::extensionDisabled("Box"),
         "“Box” could not be mounted because the Tessarine File System extension is switched off.",
         kExtensionSuggestion},
        {MountError::mountPermissionDenied("Box", "It failed."), "“Box” could not be mounted. It failed.",
         kPermissionSuggestion},
        {MountError::subsystemUnresponsive("Box"),
         "“Box” could not be mounted because the Linux loop-device and FUSE system is not responding.",
         "Restart the computer to clear the loop devices and FUSE mounts, then try again."},
        {MountError::cloudMountTimedOut("Box", 90),
         "“Box” could not be mounted because cloud reading did not finish within 90 seconds.",
         "Check the cloud connection and try again. No complete local copy of the storage was created."},
        {MountError::cloudMountFailed("Box", "It failed."), "“Box” could not be mounted. It failed.",
         "Check the cloud connection and account authorization, then try again."},
        {MountError::applicationTerminating(), "Tessarine Mount is quitting and cannot start another mount.",
         std::nullopt},
        {MountError::hiddenProtectionNeedsSynchronousWrites(),
         "Linux could not mount the storage with the synchronous writes required to protect hidden volumes.",
         "Open the storage read-only, or use a file system that supports synchronous writes."},
    };
    // A set, so the second notAContainer row adds nothing to the count.
    std::set<MountError::Kind> covered;
    for (const ErrorText& row : table) {
        SCOPED_TRACE(row.description);
        covered.insert(row.error.kind());
        EXPECT_EQ(row.error.description(), row.description);
        EXPECT_EQ(row.error.recoverySuggestion(), row.suggestion);
        // what() carries the description alone, without the suggestion. EXPECT_STREQ compares the
        // characters, not the pointers.
        EXPECT_STREQ(row.error.what(), row.description.c_str());
        // What windows and the mount road show: the description and the suggestion.
        const std::string shown = row.description + (row.suggestion ? " " + *row.suggestion : "");
        // One space joins the two parts, and nothing trails when there is no suggestion. For
        // mountLimitReached(4) the result ends in "at the same time. Eject one of the mounted
        // encrypted storages, then try again."
        EXPECT_EQ(userFacingErrorText(row.error), shown);
        EXPECT_EQ(storageOpenErrorText(row.error), shown);
    }
    // The 23 rows hold 22 distinct kinds, so dropping the only row of a kind fails here even
    // though the remaining rows still pass.
    EXPECT_EQ(covered.size(), 22u);
}

// The key is the sentence before its values go in, and it has to stay the same whatever the
// payload, or a lookup by key would miss. Text uses %@, the probe code %d, and the limit and the
// seconds %lld.
TEST(MountErrorTexts, KeysCarryPlaceholdersAndPayloadsAreInsertedOnce) {
    EXPECT_EQ(MountError::notAContainer("x", 1).localizationKey(), "“%@” is not a Tessarine storage (probe code %d).");
    EXPECT_EQ(MountError::mountLimitReached(4).localizationKey(),
              "No more than %lld encrypted storages can be mounted at the same time.");
    EXPECT_EQ(MountError::cloudMountTimedOut("x", 3).localizationKey(),
              "“%@” could not be mounted because cloud reading did not finish within %lld seconds.");
    // A payload that looks like a placeholder is inserted as it is.
    EXPECT_EQ(MountError::cannotOpen("%@", "%d %lld").description(), "“%@” cannot be opened: %d %lld");
    // Every replaced text still has the placeholders of its key.
    for (const VolumeTextReplacement& replacement : volumeTextReplacements()) {
        // Counts percent signs, not placeholder types or their order. A key with %@ and %d gives
        // 2, and a literal %% would also give 2.
        auto count = [](std::string_view text) {
            size_t n = 0;
            // Resuming at at + 1 avoids finding the same sign again. After a sign in the last
            // position the search starts at the end of the text and returns npos, which ends the
            // loop.
            for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) ++n;
            return n;
        };
        // The key is streamed because the loop has no trace of its own and a failure would not
        // tell which replacement is wrong.
        EXPECT_EQ(count(replacement.key), count(replacement.linuxText)) << replacement.key;
        // The searches are plain case-sensitive substrings. "in Settings" is looked for separately
        // because it does not contain "System Settings".
        EXPECT_EQ(replacement.linuxText.find("macOS"), std::string_view::npos);
        EXPECT_EQ(replacement.linuxText.find("System Settings"), std::string_view::npos);
        EXPECT_EQ(replacement.linuxText.find("in Settings"), std::string_view::npos);
    }
}

// Units are powers of 1000: 10485760 bytes are 10.48576 million and print as 10.5 MB, and 8388608
// print as 8.4 MB.
TEST(StorageCreationErrorText, CountsAreDecimalAndHeldAtTheLargestSignedValue) {
    EXPECT_EQ(StorageCreationError::insufficientSpace(10485760, 8388608).description(),
              "There is not enough free space to create this storage. It requires 10.5 MB, but only 8.4 MB is "
              "available.");
    // Only a count of 1 takes the singular; 0 reads "0 bytes".
    EXPECT_EQ(StorageCreationError::insufficientSpace(1, 0).description(),
              "There is not enough free space to create this storage. It requires 1 byte, but only 0 bytes is "
              "available.");
    // The largest unsigned value would be about 18.4 EB. It is held at 9223372036854775807, the
    // largest signed value, and so prints as 9.22 EB.
    EXPECT_EQ(StorageCreationError::insufficientSpace(std::numeric_limits<uint64_t>::max(), 999).description(),
              "There is not enough free space to create this storage. It requires 9.22 EB, but only 999 bytes is "
              "available.");
    EXPECT_EQ(StorageCreationError::insufficientSpace(1, 2), StorageCreationError::insufficientSpace(1, 2));
    // Differs in the second number only, so equality has to look at the available bytes as well as
    // the required ones.
    EXPECT_FALSE(StorageCreationError::insufficientSpace(1, 2) == StorageCreationError::insufficientSpace(1, 3));
    EXPECT_EQ(StorageCreationError::insufficientSpace(1, 2).recoverySuggestion(), std::nullopt);
}

// KB shows no decimals, MB at most one, and GB and EB at most two, with trailing zeros dropped.
TEST(StorageCreationErrorText, ByteCountsRoundToTheUnitsDigits) {
    // The rows sit on the rounding edges. 1499 rounds down to 1 KB and 1500 up to 2 KB; 999500
    // would round to 1000 KB and so moves up to 1 MB; 20971520 gives 21.0 and prints as 21 MB. The
    // last row converts to unsigned before adding 1, because the signed addition would overflow.
    const std::vector<std::pair<uint64_t, std::string>> table = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999499, "999 KB"},
        {999500, "1 MB"},
        {10485761, "10.5 MB"},
        {20971520, "21 MB"},
        {1000000000, "1 GB"},
        {1234567890, "1.23 GB"},
        {uint64_t(1) << 62, "4.61 EB"},
        {uint64_t(std::numeric_limits<int64_t>::max()) + 1, "9.22 EB"},
    };
    for (const auto& [bytes, text] : table) EXPECT_EQ(formattedByteCount(bytes), text) << bytes;
}

// The volumes are joined with a comma and a space in the order given. The reason stored with each
// failure, "busy" here, does not appear in the sentence.
TEST(DependentCloudVolumesBusyErrorText, NamesTheProviderAndEveryBusyVolume) {
    auto failure = [](const std::string& name) { return VolumeEjectFailure{volumeNamed(name, "/m/" + name), "busy"}; };
    EXPECT_EQ(DependentCloudVolumesBusyError(CloudProviderKind::googleDrive, {failure("A")}).description(),
              "Google Drive is still used by mounted encrypted storage: A.");
    EXPECT_EQ(DependentCloudVolumesBusyError(CloudProviderKind::oneDrive, {failure("A"), failure("B"), failure("C")})
                  .description(),
              "OneDrive is still used by mounted encrypted storage: A, B, C.");
    // Ties each provider to its display name. The single volume X keeps the rest of the sentence
    // constant, so a mismatch points at the name.
    const std::vector<std::pair<CloudProviderKind, std::string>> names = {
        {CloudProviderKind::googleDrive, "Google Drive"},
        {CloudProviderKind::dropbox, "Dropbox"},
        {CloudProviderKind::oneDrive, "OneDrive"},
        {CloudProviderKind::box, "Box"},
        {CloudProviderKind::yandexDisk, "Yandex Disk"}};
    for (const auto& [provider, name] : names) {
        EXPECT_EQ(DependentCloudVolumesBusyError(provider, {failure("X")}).description(),
                  name + " is still used by mounted encrypted storage: X.");
    }
}

// registered carries a flag that changes the text: true gives advice in case mounting fails, false
// reads as switched off.
TEST(ExtensionStatusText, EachStatusHasItsSentence) {
    using Status = VolumeManager::ExtensionStatus;
    EXPECT_EQ(VolumeManager::fileSystemExtensionStatusText(Status::unknown()), "Checking the file system extension…");
    EXPECT_EQ(VolumeManager::fileSystemExtensionStatusText(Status::enabled()),
              "The Tessarine File System extension is enabled.");
    EXPECT_EQ(VolumeManager::fileSystemExtensionStatusText(Status::notRegistered()),
              "The Tessarine File System extension is not registered: tessarinefs was not found. Install Tessarine "
              "Mount again and make sure that FUSE (/dev/fuse) is available.");
    EXPECT_EQ(VolumeManager::fileSystemExtensionStatusText(Status::registered(true)),
              "The Tessarine File System extension is registered. If mounting fails, make sure that tessarinefs may "
              "use FUSE (/dev/fuse).");
    // Shared by two statuses on purpose: registered(false) and disabled must give the same
    // sentence, so both are compared with this one string.
    const std::string off =
        "The Tessarine File System extension is switched off. Make sure that tessarinefs is installed and may use "
        "FUSE (/dev/fuse).";
    EXPECT_EQ(VolumeManager::fileSystemExtensionStatusText(Status::registered(false)), off);
    EXPECT_EQ(VolumeManager::fileSystemExtensionStatusText(Status::disabled()), off);
    EXPECT_EQ(Status::registered(true), Status::registered(true));
    // The flag takes part in equality, so a status that changes only its flag does not compare
    // equal to the earlier one.
    EXPECT_FALSE(Status::registered(true) == Status::registered(false));
}

}  // namespace
}  // namespace tessarine
