#pragma once

#include <string>

namespace tessarine {

// Backend of the machine-wide protection switch.
class StorageGuardPreferenceStore {
public:
    virtual ~StorageGuardPreferenceStore() = default;
    // Throw StorageGuardControlError.
    virtual bool read() = 0;
    virtual void write(bool enabled) = 0;
};

// The switch in "<state directory>/preferences.json" as {"TVMProtectStorageFiles": bool};
// a missing file or key reads as off. Root only, never on the main thread.
class StorageGuardMachinePreferences final : public StorageGuardPreferenceStore {
public:
    static constexpr const char* kKey = "TVMProtectStorageFiles";

    explicit StorageGuardMachinePreferences(std::string stateDirectory);
    bool read() override;
    // Written atomically, then read back: a differing value is a failure.
    void write(bool enabled) override;

private:
    std::string path_;
};

}  // namespace tessarine
