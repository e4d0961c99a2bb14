#pragma once

#include <optional>
#include <string_view>

namespace tessarine {

class UserDefaults;

// What quitting does to saved storage passwords and to cloud credentials.
enum class QuitCredentialBehavior { disconnect, logOut };

inline constexpr const char* kStorageQuitCredentialBehaviorKey = "StorageQuitCredentialBehavior";
inline constexpr const char* kCloudQuitCredentialBehaviorKey = "CloudQuitCredentialBehavior";

// "disconnect" or "logOut".
std::string_view rawValue(QuitCredentialBehavior behavior) noexcept;
// Exactly one of the two raw values, letter case included; none otherwise.
std::optional<QuitCredentialBehavior> quitCredentialBehavior(std::string_view raw) noexcept;
// The English title the settings window shows.
std::string_view title(QuitCredentialBehavior behavior) noexcept;

// Read afresh at each call: only the text "logOut" reads as logOut; a missing
// key or any other value keeps what is saved (disconnect).
QuitCredentialBehavior storageQuitCredentialBehavior(const UserDefaults& defaults);
QuitCredentialBehavior storageQuitCredentialBehavior();
QuitCredentialBehavior cloudQuitCredentialBehavior(const UserDefaults& defaults);
QuitCredentialBehavior cloudQuitCredentialBehavior();

}  // namespace tessarine
