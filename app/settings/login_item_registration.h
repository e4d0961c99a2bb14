#pragma once

// Opening the application at login, as an XDG autostart entry: the file
// "tessarine-mount.desktop" in the user's autostart folder, or an entry of
// that name in a system autostart folder that the user's file may hide. All
// of it blocks on the file system: never on the main actor.

#include <filesystem>
#include <string>
#include <vector>

namespace tessarine {

// The same cases and numbers as the platform service this stands for;
// `requiresApproval` never occurs with autostart entries.
enum class LoginItemRegistrationStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// A number read from the system: above 3 (or negative) reads as notFound.
LoginItemRegistrationStatus loginItemRegistrationStatus(int number) noexcept;

struct AutostartPlace {
    static constexpr const char* kFileName = "tessarine-mount.desktop";
    static constexpr const char* kApplicationName = "Tessarine Mount";

    // ${XDG_CONFIG_HOME:-$HOME/.config}/autostart
    std::filesystem::path userFolder;
    // Each ${XDG_CONFIG_DIRS:-/etc/xdg} entry's autostart folder, most important first.
    std::vector<std::filesystem::path> systemFolders;
    // The absolute path of the program an entry starts.
    std::string program;

    // The folders of the environment and the running executable.
    static AutostartPlace current();
};

// The entry in effect (the user's file, else the first system one): none →
// notRegistered; hidden → notRegistered; readable, of type Application, and
// starting a program that exists and may be run → enabled; anything else,
// an entry that is not ours or cannot be read included → notFound.
LoginItemRegistrationStatus loginItemStatus(const AutostartPlace& place);
LoginItemRegistrationStatus loginItemStatus();

// Registers (writes the user's entry atomically, replacing what is there) or
// unregisters (removes the user's entry, and hides a system entry of the
// same name with a user entry "Hidden=true"), unless the status already
// matches the wish; answers the status read again. Throws a POSIX
// PlatformError that names the entry when it cannot be written or removed,
// and EINVAL for a program path that an entry cannot hold.
LoginItemRegistrationStatus setLoginItemEnabled(bool enabled, const AutostartPlace& place);
LoginItemRegistrationStatus setLoginItemEnabled(bool enabled);

// Opens the user's autostart folder in the file manager (xdg-open), made
// when missing; nothing is waited for and nothing is reported.
void openLoginItemsSettings();

}  // namespace tessarine
