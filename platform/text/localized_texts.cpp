/*
 * Swaps a fixed set of English texts for Linux wording and leaves any other text as it came. One
 * constant table of pairs serves both functions: one searches it for a single text, the other
 * hands out the whole table. The table is filled during static initialisation and only read
 * afterwards, so calls need no lock, but a static initialiser in another source file may run
 * earlier and must not call in here. The texts are string literals, so their views stay valid for
 * the whole run. Placeholders such as "%@" pass through unfilled.
 */
#include "platform/text/localized_texts.h"

namespace tessarine {
namespace {

// The English texts that name places of another operating system, and what
// this system says instead. Every other text is shown as its key says.
const std::vector<VolumeTextReplacement> kReplacements = {
    // Mount errors.
    {"“%@” is a Tessarine archive (.tva). TVA archives require macOS 27 or later.",
     "“%@” is a Tessarine archive (.tva). TVA archives require the file route of tessarinefs."},
    {"Archives grow while in use, so they need the file-based mount route of macOS 27 or later. Open the archive "
     "in Tessarine Ruzizuro instead.",
     "Archives grow while in use, so they need the file-based mount route of tessarinefs. Open the archive in "
     "Tessarine Ruzizuro instead."},
    {"Switch on “Tessarine File System” in System Settings › General › Login Items & Extensions › File System "
     "Extensions, then try again. macOS switches it off again each time the app is updated.",
     "Make sure that “Tessarine File System” (tessarinefs) is installed and that FUSE is available (/dev/fuse "
     "exists and you may open it), then try again."},
    {"Check that “Tessarine File System” is enabled in System Settings › General › Login Items & Extensions › File "
     "System Extensions, then try again.",
     "Check that “Tessarine File System” (tessarinefs) may use FUSE (/dev/fuse exists and you may open it), then "
     "try again."},
    {"“%@” could not be mounted because the macOS disk-image system is not responding.",
     "“%@” could not be mounted because the Linux loop-device and FUSE system is not responding."},
    {"Restart the Mac to clear the disk-image system, then try again.",
     "Restart the computer to clear the loop devices and FUSE mounts, then try again."},
    {"Storage protection could not verify this mount. Check Storage File Protection in Settings.",
     "Storage protection could not verify this mount. Check Storage File Protection with “tessarine-mount "
     "--storage-guard-status”; “tessarine-mount --set-storage-file-protection on|off” changes it."},
    {"macOS could not mount the storage with the synchronous writes required to protect hidden volumes.",
     "Linux could not mount the storage with the synchronous writes required to protect hidden volumes."},
    // Cloud object mounts.
    {"The cloud object changed after it was selected. Open it again from Finder.",
     "The cloud object changed after it was selected. Open it again from the file manager."},
    {"The Disk Arbitration proxy could not be created: ", "The disk-image proxy could not be created: "},
    // File-system extension status.
    {"The Tessarine File System extension is not registered. Move Tessarine Mount to the Applications folder and "
     "open it again.",
     "The Tessarine File System extension is not registered: tessarinefs was not found. Install Tessarine Mount "
     "again and make sure that FUSE (/dev/fuse) is available."},
    {"The Tessarine File System extension is registered. If mounting fails, switch it on in System Settings › "
     "General › Login Items & Extensions › File System Extensions.",
     "The Tessarine File System extension is registered. If mounting fails, make sure that tessarinefs may use "
     "FUSE (/dev/fuse)."},
    {"The Tessarine File System extension is switched off. Enable it in System Settings › General › Login Items & "
     "Extensions › File System Extensions.",
     "The Tessarine File System extension is switched off. Make sure that tessarinefs is installed and may use "
     "FUSE (/dev/fuse)."},
    {"TVA archives require macOS 27 or later.", "TVA archives require the file route of tessarinefs."},
    // The activity log: this system mounts through its own FUSE host.
    {"mounting %@ through FSClient…", "mounting %@ through tessarinefs…"},
    {"FSClient mount failed: ", "tessarinefs mount failed: "},
    {"pluginkit: (not registered)", "tessarinefs module: (not registered)"},
    // Creating a hidden volume: the drivers here measure FAT, exFAT and NTFS.
    {"Free space can be calculated for MS-DOS (FAT), exFAT, HFS+ and supported APFS main volumes.",
     "Free space can be calculated for MS-DOS (FAT), exFAT and NTFS main volumes."},
    // Denial notices: the kernel refuses a change to a file the service keeps immutable.
    {"This existing storage was protected. You can explicitly replace it with another storage or permanently "
     "delete it. You will confirm the exact operation and authorize it as an administrator; protection stays on.",
     "This existing storage was protected: its file is immutable, so Linux refused to remove it. You can "
     "explicitly replace it with another storage or permanently delete it. You will confirm the exact operation "
     "and authorize it as an administrator; protection stays on."},
    {"An existing storage was protected. A blocked removal can be part of deletion or replacement. Choose a new "
     "operation with Tessarine; the blocked action is not retried automatically.",
     "An existing storage was protected: its file is immutable, so Linux refused to remove it. A refused removal "
     "can be part of deletion or replacement. Choose a new operation with Tessarine; the refused action is not "
     "retried automatically."},
    {"Storage protection blocked moving the storage to Trash. Choose Move to Trash with Tessarine and select a "
     "closed storage again. You will confirm the move and authorize a separate operation as an administrator. The "
     "blocked action is not retried automatically.",
     "Linux refused to move the storage to Trash because storage protection keeps its file immutable. Choose Move "
     "to Trash with Tessarine and select a closed storage again. You will confirm the move and authorize a "
     "separate operation as an administrator. The refused action is not retried automatically."},
    {"Storage protection blocked the change. To rename a closed storage, choose Rename with Tessarine and select "
     "the file again. You will confirm a new name and authorize a separate operation as an administrator. The "
     "blocked action is not retried automatically.",
     "Linux refused the change because storage protection keeps the storage's file immutable. To rename a closed "
     "storage, choose Rename with Tessarine and select the file again. You will confirm a new name and authorize a "
     "separate operation as an administrator. The refused action is not retried automatically."},
    // Diagnostic report.
    {"Could not read FSKit log: ", "Could not read TessarineFS log: "},
    // Important notifications.
    {"the Mac went to sleep", "the computer went to sleep"},
    // Owner authentication before saved passwords are removed.
    {"macOS user authentication is unavailable.", "User authentication is unavailable."},
    {"macOS could not verify the current user.", "The system could not verify the current user."},
    // The file manager's sidebar and the properties window of a mounted storage.
    {"Show Source in Finder", "Show Source in File Manager"},
    {"The Finder item has changed. Open its context menu and try again.",
     "The file manager item has changed. Open its context menu and try again."},
    // The window coordinator's alerts.
    {"Open System Settings", "Open Settings"},
    {"The existing volume will be shown in Finder. Its access mode will remain read-only.",
     "The existing volume will be shown in the file manager. Its access mode will remain read-only."},
    {"The Finder folder and OAuth credentials for %@ will be removed.",
     "The cloud folder and OAuth credentials for %@ will be removed."},
    {"Finder downloaded “%@”, but Tessarine did not mount it",
     "The file manager downloaded “%@”, but Tessarine did not mount it"},
    {"Finder downloaded the cloud-only file before delivering an explicit open event to Tessarine Mount. Tessarine "
     "requested removal of that cached copy and did not mount the storage. To mount directly, Control-click it in "
     "Finder and choose “Mount with Tessarine”. Use the Tessarine Mount menu-bar icon to connect or manage cloud "
     "accounts.",
     "The file manager downloaded the cloud-only file before delivering an explicit open event to Tessarine Mount. "
     "Tessarine requested removal of that cached copy and did not mount the storage. To mount directly, right-click "
     "it in the file manager and choose “Mount with Tessarine”. Use the Tessarine Mount tray icon to connect or "
     "manage cloud accounts."},
    // Mount prompt.
    {"Remember this password in my keychain", "Remember this password in my keyring"},
    {"The NTFS journal cannot be used safely for writing by this version of Tessarine Mount. You can open the "
     "storage read-only. To check NTFS in Windows, close the container on every computer and make a copy first. "
     "Mount the copy in Tessarine for Windows, then run chkdsk X: /f as administrator, using the mounted volume’s "
     "drive letter instead of X:. After recovery, safely dismount it and retry on macOS. Repair changes the file "
     "system and can lose damaged files. A successful check does not guarantee that this SDK supports the "
     "remaining journal format.",
     "The NTFS journal cannot be used safely for writing by this version of Tessarine Mount. You can open the "
     "storage read-only. To check NTFS in Windows, close the container on every computer and make a copy first. "
     "Mount the copy in Tessarine for Windows, then run chkdsk X: /f as administrator, using the mounted volume’s "
     "drive letter instead of X:. After recovery, safely dismount it and retry on Linux. Repair changes the file "
     "system and can lose damaged files. A successful check does not guarantee that this SDK supports the "
     "remaining journal format."},
    {"Show Volume in Finder", "Show Volume in File Manager"},
    // The activity log window and the diagnostic report.
    {"Route: raw disk image + DiskArbitration (macOS 15.4–26)", "Route: raw disk image + loop device"},
    {"Route: storage file (macOS 27+)", "Route: storage file (FUSE)"},
    {"Show in Finder", "Show in File Manager"},
    {"This archive contains application and macOS versions, anonymous settings",
     "This archive contains application and operating system versions, anonymous settings"},
    {"and code-signing verification results.", "and package verification results."},
    {"It does not contain passwords, encryption keys, Keychain records, storage",
     "It does not contain passwords, encryption keys, keyring records, storage"},
    {"A sanitized diagnostic archive was saved. The original logs, settings, Keychain records, and storages were not "
     "changed.",
     "A sanitized diagnostic archive was saved. The original logs, settings, keyring records, and storages were not "
     "changed."},
    {"Saved in Keychain", "Saved in Keyring"},
    {"Native macOS file system", "Native Linux file system"},
    // The settings window.
    {"Show the volume in Finder after mounting", "Show the volume in the file manager after mounting"},
    {"Eject before this Mac goes to sleep", "Eject before this computer goes to sleep"},
    // Here the protection service keeps storage files immutable; folders are not protected, nor closed
    // storages on removable drives.
    {"Protects closed .tvc and .tva files when enabled. Open storages and their parent folders remain protected "
     "until safely ejected, even when this switch is off. Applies to every user on this Mac.",
     "Protects closed .tvc and .tva files on this computer's own drives when enabled (not on removable drives). "
     "The files of open storages stay immutable until safely ejected, even when this switch is off; folders are "
     "not protected. Applies to every user on this computer."},
    {"Closed-storage protection will be disabled for every user on this Mac. Closed files can be permanently "
     "deleted. Open storages and their parent folders remain protected until safely ejected.",
     "Closed-storage protection will be disabled for every user on this computer. Closed files can be permanently "
     "deleted. The files of open storages stay immutable until safely ejected."},
    {"Closed-storage protection is off. Open storages and their parent folders remain protected.",
     "Closed-storage protection is off. The files of open storages stay immutable."},
    {"Allow Full Disk Access for guard in System Settings.",
     "Start tessarine-guard as root, with the privileges its systemd unit grants."},
    {"Passwords are stored in the macOS Keychain. macOS verifies the current user before a password is removed.",
     "Passwords are stored in the keyring. The system verifies the current user before a password is removed."},
    // The setup window; "%@" is the protection service's name.
    {"Storage Protection Extension", "Storage Protection Service"},
    {"File System Extension", "File System (tessarinefs and FUSE)"},
    {"Full Disk Access for %@", "File Protection by %@"},
    {"In System Settings, open General → Login Items → By Category → File System Extensions. Enable Tessarine File "
     "System.",
     "Install tessarinefs with Tessarine Mount and make sure FUSE is available (/dev/fuse and fusermount3 from the "
     "fuse3 package)."},
    {"In the same By Category list, open Endpoint Security Extensions and enable %@. Approve the macOS request.",
     "An administrator enables and starts %@, the protection service: systemctl enable --now "
     "tessarine-guard.service."},
    {"Open Privacy & Security → Full Disk Access and allow %@. Enabling the extension alone does not grant this "
     "access.",
     "%@, the protection service, runs as root and marks open storage files immutable. Check it with "
     "tessarine-mount --storage-guard-status."},
    {"The installed file system could not be verified. Keep only the installed application in Applications, enable "
     "Tessarine File System, and check again.",
     "The installed file system could not be verified. Keep only one installed copy of Tessarine Mount with its "
     "tessarinefs, and check again."},
    {"macOS requires a restart to finish activating the extension. Tessarine cannot complete setup until then.",
     "The protection service must be restarted to finish activating it: systemctl restart tessarine-guard.service. "
     "Tessarine cannot complete setup until then."},
    {"Storage protection could not be contacted. Wait a moment, then check again. This does not confirm that Full "
     "Disk Access is denied.",
     "Storage protection could not be contacted. Wait a moment, then check again. This does not confirm that file "
     "protection is denied."},
};

}  // namespace

// Gives out the table itself, not a copy, so a caller sees the same pairs that the lookup below
// uses. They are grouped by the place that shows them, not sorted by key, so a binary search would
// need a sorted copy. A key and its wording carry the same number of "%@", which lets a caller
// fill in payloads without knowing which of the two it got: "Full Disk Access for %@" becomes
// "File Protection by %@", with one payload in each. A new pair must keep to this, or a payload
// would be lost or lacking.
const std::vector<VolumeTextReplacement>& volumeTextReplacements() { return kReplacements; }

// Expects the text before any payload goes in, since the template is what matches: "mounting %@
// through FSClient…" gives "mounting %@ through tessarinefs…", while the same line with a name
// already in place of "%@" finds nothing and keeps its wording. The result is a view that owns no
// characters. On a match it points to a literal of the table, otherwise to the caller's own bytes,
// so the caller must keep the key's storage alive as long as it uses the result; a key held in a
// temporary std::string would leave the view dangling.
std::string_view localizedVolumeText(std::string_view key) {
    // Goes through the pairs from the top, so if a key were entered twice, the upper pair would
    // win and the lower one would never show. A text without a pair is compared with every key
    // before the loop ends, so the cost of a miss grows with the table. An empty key takes that
    // path too: no key in the table is empty, so it comes back empty.
    for (const VolumeTextReplacement& replacement : kReplacements) {
        // Equality is byte for byte: letter case, curly quotes, the single-character ellipsis and
        // trailing spaces all count. "Show in Finder" becomes "Show in File Manager", but "show in
        // finder" stays as it is. Some keys are only the start of a message or one line of a
        // paragraph, such as "FSClient mount failed: " with its closing space; the caller has to
        // look up that piece alone and append the detail afterwards. Whoever changes an English
        // text where it is asked for must change the key too, or the replacement silently stops
        // applying.
        if (replacement.key == key) return replacement.linuxText;
    }
    // A miss is an ordinary answer, with nothing thrown or logged; a caller can tell it from a hit
    // only by comparing the result with the key. "Cancel", for example, has no pair and returns as
    // "Cancel". This view need not end in a zero byte, while a text of the table does because it
    // comes from a literal, so code that hands the result to a C function must pass the size or
    // build a string first. Looking up a result again changes nothing, since no Linux wording is
    // itself a key.
    return key;
}

}  // namespace tessarine
