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
    // Diagnostic report.
    {"Could not read FSKit log: ", "Could not read TessarineFS log: "},
    // Important notifications.
    {"the Mac went to sleep", "the computer went to sleep"},
    // The file manager's sidebar.
    {"Show Source in Finder", "Show Source in File Manager"},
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
};

}  // namespace

const std::vector<VolumeTextReplacement>& volumeTextReplacements() { return kReplacements; }

std::string_view localizedVolumeText(std::string_view key) {
    for (const VolumeTextReplacement& replacement : kReplacements) {
        if (replacement.key == key) return replacement.linuxText;
    }
    return key;
}

}  // namespace tessarine
