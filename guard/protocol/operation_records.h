#pragma once

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/values/uuid.h"
#include "guard/protocol/status_records.h"

namespace tessarine {

// One managed delete, rename or move to the Trash of a storage file.
struct StorageGuardOperationSpec {
    enum class Action { delete_, rename, trash };
    Action action = Action::delete_;
    std::string sourcePath;
    StorageGuardNodeID source;
    StorageGuardNodeID sourceParent;
    std::optional<std::string> destinationPath;
    std::optional<StorageGuardNodeID> destinationParent;
    std::optional<StorageGuardNodeID> replacement;

    // Paths, actions and presences; nodes by device and inode.
    friend bool operator==(const StorageGuardOperationSpec&, const StorageGuardOperationSpec&) = default;
    bool isValid() const;
};

struct StorageGuardOperationRequest {
    Uuid instance;
    uint64_t expectedRevision = 0;
    Uuid challenge;
    std::vector<uint8_t> peerAuditToken;
    StorageGuardOperationSpec operation;
};

struct StorageGuardOperationPermit {
    Uuid instance;
    Uuid id;
    uint64_t expires = 0;
    friend bool operator==(const StorageGuardOperationPermit&, const StorageGuardOperationPermit&) = default;
};

struct StorageGuardOperationReply {
    Uuid instance;
    std::optional<StorageGuardOperationPermit> permit;
    bool accepted = false;
    bool consumed = false;

    static StorageGuardOperationReply refusal(const Uuid& instance) { return {instance, std::nullopt, false, false}; }
};

struct StorageGuardOperationEnd {
    Uuid instance;
    Uuid id;
};

// The one call a permit allows, made by the service with the requester's
// credentials: the flag on a closed storage refuses it to every process, the
// requester included. `name` is the new entry's name in the Trash's "files"
// folder (a move to the Trash only; the client writes its info file first).
struct StorageGuardOperationCall {
    Uuid instance;
    Uuid id;
    std::optional<std::string> name;
};

// `error` is the call's errno, 0 when it was made and verified; a call the
// permit did not allow is refused with EPERM.
struct StorageGuardOperationCallReply {
    Uuid instance;
    int32_t error = EPERM;
};

struct StorageGuardOperationInspection {
    Uuid instance;
    bool allowed = false;
    bool openStorage = false;
};

struct StorageGuardCreationClaimRequest {
    Uuid instance;
    std::string path;
    std::vector<uint8_t> peerAuditToken;
};

struct StorageGuardCreationClaimReply {
    Uuid instance;
    std::optional<Uuid> id;
};

const char* rawValue(StorageGuardOperationSpec::Action action) noexcept;

// Absolute, at most 3000 UTF-8 bytes, no NUL, not "/" itself, and no empty,
// "." or ".." component. The file system is not consulted.
bool isWellFormedOperationPath(std::string_view path) noexcept;

#define TESSARINE_GUARD_OPERATION_CODING(Record)             \
    nlohmann::ordered_json encodeJSON(const Record& record); \
    void decodeJSON(const nlohmann::json& object, Record& record);
TESSARINE_GUARD_OPERATION_CODING(StorageGuardOperationSpec)
TESSARINE_GUARD_OPERATION_CODING(StorageGuardOperationRequest)
TESSARINE_GUARD_OPERATION_CODING(StorageGuardOperationPermit)
TESSARINE_GUARD_OPERATION_CODING(StorageGuardOperationReply)
TESSARINE_GUARD_OPERATION_CODING(StorageGuardOperationEnd)
TESSARINE_GUARD_OPERATION_CODING(StorageGuardOperationCall)
TESSARINE_GUARD_OPERATION_CODING(StorageGuardOperationCallReply)
TESSARINE_GUARD_OPERATION_CODING(StorageGuardOperationInspection)
TESSARINE_GUARD_OPERATION_CODING(StorageGuardCreationClaimRequest)
TESSARINE_GUARD_OPERATION_CODING(StorageGuardCreationClaimReply)

}  // namespace tessarine
