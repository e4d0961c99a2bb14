#include "app/volumes/volume_texts.h"

#include <cmath>
#include <cstdio>
#include <limits>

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
    // Owner authentication before saved passwords are removed.
    {"macOS user authentication is unavailable.", "User authentication is unavailable."},
    {"macOS could not verify the current user.", "The system could not verify the current user."},
};

}  // namespace

const std::vector<VolumeTextReplacement>& volumeTextReplacements() { return kReplacements; }

std::string_view localizedVolumeText(std::string_view key) {
    for (const VolumeTextReplacement& replacement : kReplacements) {
        if (replacement.key == key) return replacement.linuxText;
    }
    return key;
}

std::string formatVolumeText(std::string_view key, const std::vector<std::string>& arguments) {
    std::string_view text = localizedVolumeText(key);
    std::string result;
    size_t next = 0;
    for (size_t i = 0; i < text.size();) {
        std::string_view rest = text.substr(i);
        size_t length = 0;
        if (rest.starts_with("%@") || rest.starts_with("%d")) {
            length = 2;
        } else if (rest.starts_with("%lld")) {
            length = 4;
        }
        if (length > 0 && next < arguments.size()) {
            result += arguments[next++];
            i += length;
        } else {
            result += text[i++];
        }
    }
    return result;
}

std::string formattedByteCount(uint64_t bytes) {
    constexpr uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (bytes > largest) bytes = largest;
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr int fractionDigits[] = {0, 1, 2, 2, 2, 2};
    long double value = static_cast<long double>(bytes);
    for (size_t unit = 0; unit < std::size(units); ++unit) {
        value /= 1000;
        long double scale = std::pow(10.0L, fractionDigits[unit]);
        long double rounded = std::round(value * scale) / scale;
        if (rounded < 1000 || unit + 1 == std::size(units)) {
            char text[64];
            std::snprintf(text, sizeof text, "%.*Lf", fractionDigits[unit], rounded);
            std::string number = text;
            if (number.find('.') != std::string::npos) {
                while (number.back() == '0') number.pop_back();
                if (number.back() == '.') number.pop_back();
            }
            return number + " " + units[unit];
        }
    }
    return {};
}

}  // namespace tessarine
