#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace tessarine {

// The user's small preferences: one JSON object in one file, read afresh on
// every call and replaced atomically (mode 0600) on every change, so that
// every process of the user sees the same values. A missing or unreadable
// file reads as empty.
class UserDefaults {
public:
    // Key names shared by the application's parts.
    static constexpr const char* kRevealAfterMount = "RevealAfterMount";
    static constexpr const char* kAllowSMBStorageWrites = "AllowSMBStorageWrites";
    static constexpr const char* kFSKitRegistrationFingerprint = "TVMFSKitRegistrationFingerprintV1";

    explicit UserDefaults(std::filesystem::path file);

    // ${XDG_CONFIG_HOME:-~/.config}/tessarine/defaults.json
    static std::filesystem::path standardPath();
    static UserDefaults standard();

    const std::filesystem::path& path() const noexcept { return file_; }

    std::optional<nlohmann::json> value(const std::string& key) const;
    // The value when it is a Boolean.
    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<std::string> stringValue(const std::string& key) const;

    // Throw std::system_error when the file cannot be written.
    void set(const std::string& key, const nlohmann::json& value);
    void remove(const std::string& key);

private:
    nlohmann::json load() const;
    void store(const nlohmann::json& object);

    std::filesystem::path file_;
};

}  // namespace tessarine
