#pragma once

// Passwords the user chose to remember, one lasting keychain item each, keyed
// by the storage's password identifier. Every change is announced to the
// in-process observers of changedNotificationName. A decoded password lives
// in secure memory that is wiped when it goes; nothing here logs it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/values/uuid.h"

class cSecureBytes;

namespace tessarine {

// A password in secure memory, wiped when released.
class SecretText {
public:
    explicit SecretText(std::string_view text);
    ~SecretText();
    SecretText(SecretText&&) noexcept;
    SecretText& operator=(SecretText&&) noexcept;

    std::string_view view() const noexcept;

private:
    std::unique_ptr<cSecureBytes> bytes_;
};

// One row of the list of saved passwords; no password.
struct SavedPasswordEntry {
    Uuid id;
    std::string displayName;
    std::string sourceDescription;
    friend bool operator==(const SavedPasswordEntry&, const SavedPasswordEntry&) = default;
};

class SavedPasswordStore {
public:
    static constexpr std::string_view service = "com.ombrix.tessarinemount.saved-password";
    static constexpr std::string_view changedNotificationName = "com.ombrix.tessarinemount.saved-passwords-changed";

    struct StoredPassword {
        int64_t version = 1;
        SecretText password{""};
        std::string displayName;
        std::string sourceDescription;
    };

    // Replaces the identifier's saved password in one step (a failed save
    // keeps the previous one) and then notifies. Throws KeychainError.
    static void save(std::string_view password, const Uuid& identifier, const std::string& displayName,
                     const std::string& sourceDescription);
    // Reading operations answer absence for every failure.
    static std::optional<SecretText> password(const Uuid& identifier);
    static bool hasPassword(const Uuid& identifier);
    // Sorted by display name as file browsers sort (case-insensitive, digit
    // runs by value), stably.
    static std::vector<SavedPasswordEntry> loadAll();
    static int count();
    // Never fail; always notify.
    static void forget(const Uuid& identifier);
    static int forgetAll();
    // A version-1 record with all four fields, or none.
    static std::optional<StoredPassword> decodeStoredPassword(std::span<const uint8_t> data);

    // Observers run on the thread that made the change, after the keychain
    // call returned; an observer may add or remove observers.
    using Observer = std::function<void()>;
    static uint64_t addChangeObserver(Observer observer);
    static void removeChangeObserver(uint64_t token);
};

}  // namespace tessarine
