#pragma once

// The requests of a user's own native container, opened without root: the
// service attaches the decrypted image on the descriptor the request carries
// (the "disk.raw" of the user's own service volume) and mounts its volume
// read-only for that user; the detach undoes both.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/values/uuid.h"

namespace tessarine {

inline constexpr const char* kAttachNativeImageSelector = "attachNativeImage:withReply:";
inline constexpr const char* kDetachNativeImageSelector = "detachNativeImage:withReply:";

struct StorageGuardNativeAttachRequest {
    Uuid instance;
    // The base name of the mount folder, made beside the service volume.
    std::string name;
};

// `id`, `mountPoint`, `device` and `fileSystem` together, or `refusal`.
struct StorageGuardNativeAttachReply {
    Uuid instance;
    std::optional<Uuid> id;
    std::optional<std::string> mountPoint;
    std::optional<std::string> device;
    std::optional<std::string> fileSystem;
    std::optional<std::string> refusal;
};

struct StorageGuardNativeDetachRequest {
    Uuid instance;
    Uuid id;
};

struct StorageGuardNativeDetachReply {
    Uuid instance;
    bool detached = false;
    std::optional<std::string> refusal;
};

#define TESSARINE_GUARD_NATIVE_CODING(Record)                \
    nlohmann::ordered_json encodeJSON(const Record& record); \
    void decodeJSON(const nlohmann::json& object, Record& record);
TESSARINE_GUARD_NATIVE_CODING(StorageGuardNativeAttachRequest)
TESSARINE_GUARD_NATIVE_CODING(StorageGuardNativeAttachReply)
TESSARINE_GUARD_NATIVE_CODING(StorageGuardNativeDetachRequest)
TESSARINE_GUARD_NATIVE_CODING(StorageGuardNativeDetachReply)
#undef TESSARINE_GUARD_NATIVE_CODING

}  // namespace tessarine
