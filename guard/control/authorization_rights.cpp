/*
 * Keeps named rights in a JSON file, each under one fixed rule, and tells whether an authorization
 * form was made by the process presenting it. Defining a right reads the whole file, then accepts
 * an entry that already carries the rule, or adds one and replaces the file. Checking a form
 * touches no file: the decoded form is compared with the peer's pid and start ticks and with the
 * time the caller passes in.
 */
#include "guard/control/authorization_rights.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "guard/control/state_files.h"
#include "guard/control/storage_guard_control_failure.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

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
    // In nlohmann::json, find on a value that is not an object gives end(), so this lookup may
    // come before the is_object() test.
    auto timeout = definition.find("timeout");
    return definition.is_object() && text("class", "user") && text("group", "admin") && flagIsFalse("shared") &&
           timeout != definition.end() && timeout->is_number() && *timeout == 60 && flagIsFalse("allow-root");
}

[[noreturn]] void unavailable() {
    throw StorageGuardControlError(StorageGuardControlFailure::authorizationUnavailable);
}

}  // namespace

void defineAuthorizationRight(const std::string& stateDirectory, const std::string& right) {
    if (::geteuid() != 0 || MainThread::isCurrent())
        throw StorageGuardControlError(StorageGuardControlFailure::wrongExecutionContext);
    const std::string path = stateDirectory + "/rights.json";
    try {
        const std::optional<std::string> contents = readStateFile(path);
        nlohmann::json rights = nlohmann::json::object();
        if (contents) {
            // The last argument turns parse exceptions off. Text that is not JSON comes back
            // discarded and ends as authorizationUnavailable, so a damaged file is left as it is
            // and not replaced.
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

bool formNamesPeer(std::span<const uint8_t> form, const std::string& right, const StorageGuardAuthorizationPeer& peer,
                   uint64_t now) {
    if (peer.pid <= 0) return false;
    const auto contents = StorageGuardAuthorizationForm::read(form);
    if (!contents || contents->right.empty() || contents->right != right) return false;
    if (contents->pid != peer.pid || contents->startTicks != peer.startTicks) return false;
    // A form dated after `now` is refused before the unsigned subtraction could wrap. One exactly
    // kLifetimeNanoseconds old has already expired.
    return contents->created <= now && now - contents->created < StorageGuardAuthorizationForm::kLifetimeNanoseconds;
}

bool checkAuthorization(std::span<const uint8_t> form, const std::string& right,
                        const StorageGuardAuthorizationPeer& peer, uint64_t now) {
    return !MainThread::isCurrent() && peer.uid != 0 && formNamesPeer(form, right, peer, now);
}

}  // namespace tessarine
