/*
 * Keeps one boolean switch in a JSON file, going to the file on each call and caching nothing. A
 * write ends by calling the read path, so both share the same checks. A std::system_error from the
 * state file helpers leaves here as a StorageGuardControlError.
 */
#include "guard/control/machine_preferences.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "guard/control/state_files.h"
#include "guard/control/storage_guard_control_failure.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

void requireExecutionContext() {
    if (::geteuid() != 0 || MainThread::isCurrent())
        throw StorageGuardControlError(StorageGuardControlFailure::wrongExecutionContext);
}

}  // namespace

StorageGuardMachinePreferences::StorageGuardMachinePreferences(std::string stateDirectory)
    : path_(std::move(stateDirectory) + "/preferences.json") {}

bool StorageGuardMachinePreferences::read() {
    requireExecutionContext();
    std::optional<std::string> contents;
    try {
        contents = readStateFile(path_);
    } catch (const std::system_error&) {
        throw StorageGuardControlError(StorageGuardControlFailure::preferencesUnavailable);
    }
    if (!contents) return false;
    // With exceptions turned off, broken text gives a discarded value, which is reported as a
    // failure and not mistaken for an absent key that reads as off.
    const auto json = nlohmann::json::parse(*contents, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        throw StorageGuardControlError(StorageGuardControlFailure::preferencesUnavailable);
    const auto value = json.find(kKey);
    if (value == json.end()) return false;
    // No conversion is made: 1 or "true" in the file is malformed.
    if (!value->is_boolean()) throw StorageGuardControlError(StorageGuardControlFailure::malformedPreference);
    return value->get<bool>();
}

void StorageGuardMachinePreferences::write(bool enabled) {
    requireExecutionContext();
    try {
        replaceStateFile(path_, nlohmann::json{{kKey, enabled}}.dump());
    } catch (const std::system_error&) {
        throw StorageGuardControlError(StorageGuardControlFailure::preferencesUnavailable);
    }
    // The file has been replaced by now, so a failure here does not mean the old value still
    // stands.
    if (read() != enabled) throw StorageGuardControlError(StorageGuardControlFailure::preferencesUnavailable);
}

}  // namespace tessarine
