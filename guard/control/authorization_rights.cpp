#include "guard/control/authorization_rights.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "guard/control/state_files.h"
#include "guard/control/storage_guard_control_failure.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

constexpr uint8_t kFormVersion = 1;

uint8_t rightCode(const std::string& right) {
    if (right == kModifyProtectionRight) return 1;
    if (right == kPerformFileOperationRight) return 2;
    return 0;
}

uint64_t loadLittleEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

void storeLittleEndian(uint8_t* bytes, uint64_t value, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(value >> (8 * i));
}

nlohmann::json rule() {
    return {{"class", "user"}, {"group", "admin"}, {"shared", false}, {"timeout", 60}, {"allow-root", false}};
}

// The five entries, looked up in order; other keys are ignored.
bool isTheRule(const nlohmann::json& definition) {
    auto text = [&](const char* key, const char* value) {
        auto found = definition.find(key);
        return found != definition.end() && found->is_string() && *found == value;
    };
    auto flagIsFalse = [&](const char* key) {
        auto found = definition.find(key);
        return found != definition.end() && found->is_boolean() && !found->get<bool>();
    };
    auto timeout = definition.find("timeout");
    return definition.is_object() && text("class", "user") && text("group", "admin") && flagIsFalse("shared") &&
           timeout != definition.end() && timeout->is_number() && *timeout == 60 && flagIsFalse("allow-root");
}

[[noreturn]] void unavailable() {
    throw StorageGuardControlError(StorageGuardControlFailure::authorizationUnavailable);
}

}  // namespace

std::array<uint8_t, StorageGuardAuthorizationForm::kLength> StorageGuardAuthorizationForm::make(
    const std::string& right, int32_t pid, uint64_t startTicks, uint64_t now, uint64_t nonce) {
    std::array<uint8_t, kLength> form{};
    form[0] = kFormVersion;
    form[1] = rightCode(right);
    storeLittleEndian(&form[4], uint32_t(pid), 4);
    storeLittleEndian(&form[8], startTicks, 8);
    storeLittleEndian(&form[16], now, 8);
    storeLittleEndian(&form[24], nonce, 8);
    return form;
}

void defineAuthorizationRight(const std::string& stateDirectory, const std::string& right) {
    if (::geteuid() != 0 || MainThread::isCurrent())
        throw StorageGuardControlError(StorageGuardControlFailure::wrongExecutionContext);
    const std::string path = stateDirectory + "/rights.json";
    try {
        const std::optional<std::string> contents = readStateFile(path);
        nlohmann::json rights = nlohmann::json::object();
        if (contents) {
            rights = nlohmann::json::parse(*contents, nullptr, false);
            if (rights.is_discarded() || !rights.is_object()) unavailable();
        }
        const auto existing = rights.find(right);
        if (existing != rights.end()) {
            if (!isTheRule(*existing)) unavailable();
            return;
        }
        rights[right] = rule();
        replaceStateFile(path, rights.dump());
    } catch (const std::system_error&) {
        unavailable();
    }
}

bool checkAuthorization(std::span<const uint8_t> form, const std::string& right,
                        const StorageGuardAuthorizationPeer& peer, uint64_t now) {
    if (MainThread::isCurrent() || form.size() != StorageGuardAuthorizationForm::kLength) return false;
    if (peer.uid != 0 || peer.pid <= 0) return false;
    const uint8_t code = rightCode(right);
    if (code == 0 || form[0] != kFormVersion || form[1] != code || form[2] != 0 || form[3] != 0) return false;
    if (int32_t(loadLittleEndian(&form[4], 4)) != peer.pid) return false;
    if (loadLittleEndian(&form[8], 8) != peer.startTicks) return false;
    const uint64_t created = loadLittleEndian(&form[16], 8);
    return created <= now && now - created < StorageGuardAuthorizationForm::kLifetimeNanoseconds;
}

}  // namespace tessarine
