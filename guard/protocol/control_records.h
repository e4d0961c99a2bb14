/*
 * Declares the records exchanged about protection settings, mount leases and denial notices, with
 * the functions that code them as JSON. The records are plain values without checks of their own;
 * checking happens while decoding. Optional members mark what a message may leave out, and the
 * defaults of the plain ones describe a refusal or an inactive state where that applies.
 * Enumerations are also tied by position to word tables in the source file.
 */
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/values/uuid.h"
#include "guard/protocol/status_records.h"

namespace tessarine {

struct StorageGuardChallenge {
    Uuid nonce;
    StorageGuardStatus status;
};

struct StorageGuardPreferenceRequest {
    Uuid instance;
    uint64_t expectedRevision = 0;
    Uuid challenge;
    bool enabled = false;
};

// The order is that of kControlResults, so a new result has to be added at the same position in
// both.
enum class StorageGuardControlResult { saved, unauthorized, conflict, invalidRequest, persistenceFailed };

struct StorageGuardControlReply {
    // A reply that nobody filled in reports a failure and not "saved".
    StorageGuardControlResult result = StorageGuardControlResult::invalidRequest;
    StorageGuardStatus status;
};

struct StorageGuardMountRequest {
    // Same order as kMountActions, which is indexed by these numbers.
    enum class Action { reserve, activate, release };
    Uuid instance;
    Uuid lease;
    Action action = Action::reserve;
    // Holds raw bytes that need not be UTF-8; the coding picks a form that keeps them exact.
    std::optional<std::string> path;
    std::optional<std::string> mountPoint;
    std::optional<StorageGuardNodeID> expected;
    // Unset and false are different answers and stay so through the coding: unset writes no key,
    // false writes false.
    std::optional<bool> readOnlySource;
};

struct StorageGuardMountLease {
    Uuid instance;
    Uuid lease;
    StorageGuardNodeID node;
    std::optional<bool> readerProtected;
    friend bool operator==(const StorageGuardMountLease&, const StorageGuardMountLease&) = default;
};

struct StorageGuardMountReply {
    Uuid instance;
    std::optional<StorageGuardMountLease> lease;
    bool accepted = false;
};

// The file a refused operation concerned; equal only when the birth time is too.
struct StorageGuardDeniedSource {
    std::string path;
    StorageGuardNodeID node;

    // SHA-256 of the path's bytes, then device, inode and the birth time as
    // 8-byte big-endian values: tells sources apart without keeping them.
    std::array<uint8_t, 32> fingerprint() const;

    friend bool operator==(const StorageGuardDeniedSource& a, const StorageGuardDeniedSource& b) noexcept {
        return a.path == b.path && a.node.sameInEveryField(b.node);
    }
};

struct StorageGuardDenialNotice {
    // Same order as kReasons. Decoding uses the position in that table as the enumerator's number.
    enum class Reason { openStorage, deletion, change };
    // In memory only: what the user is told, without the file. Only a
    // change tells a move to the Trash apart.
    struct PresentationKey {
        Reason reason = Reason::openStorage;
        bool trashMove = false;
        friend bool operator==(const PresentationKey&, const PresentationKey&) = default;
    };

    Uuid id;
    Reason reason = Reason::openStorage;
    // After decoding, this is unset for openStorage and for a source that failed its checks, so
    // readers must handle a notice without a file.
    std::optional<StorageGuardDeniedSource> source;
    bool trashMove = false;
    std::optional<uint64_t> expiresAtUptimeNanoseconds;

    // Masks the flag for reasons other than change, so two deletions that differ only in trashMove
    // share the key {deletion, false}.
    PresentationKey presentationKey() const noexcept { return {reason, trashMove && reason == Reason::change}; }
    // Compares id and expiry too, so two notices that tell the user the same thing are still
    // unequal. Use presentationKey to group them.
    friend bool operator==(const StorageGuardDenialNotice&, const StorageGuardDenialNotice&) = default;
};

struct StorageGuardNoticeBatch {
    Uuid instance;
    std::vector<StorageGuardDenialNotice> notices;
    bool requiresAcknowledgement = false;
};

struct StorageGuardNoticeAcknowledgement {
    Uuid instance;
    std::vector<Uuid> ids;
};

struct StorageGuardNoticeAcknowledgementReply {
    Uuid instance;
    bool accepted = false;
};

const char* rawValue(StorageGuardControlResult result) noexcept;
const char* rawValue(StorageGuardMountRequest::Action action) noexcept;
const char* rawValue(StorageGuardDenialNotice::Reason reason) noexcept;

// Declares one encoder and decoder pair and brings its own semicolons, so the uses below have
// none. The pairs must stay in the namespace of their records, because the guardjson templates
// find them by argument-dependent lookup.
#define TESSARINE_GUARD_RECORD_CODING(Record)                \
    nlohmann::ordered_json encodeJSON(const Record& record); \
    void decodeJSON(const nlohmann::json& object, Record& record);
TESSARINE_GUARD_RECORD_CODING(StorageGuardChallenge)
TESSARINE_GUARD_RECORD_CODING(StorageGuardPreferenceRequest)
TESSARINE_GUARD_RECORD_CODING(StorageGuardControlReply)
TESSARINE_GUARD_RECORD_CODING(StorageGuardMountRequest)
TESSARINE_GUARD_RECORD_CODING(StorageGuardMountLease)
TESSARINE_GUARD_RECORD_CODING(StorageGuardMountReply)
TESSARINE_GUARD_RECORD_CODING(StorageGuardDeniedSource)
TESSARINE_GUARD_RECORD_CODING(StorageGuardDenialNotice)
TESSARINE_GUARD_RECORD_CODING(StorageGuardNoticeBatch)
TESSARINE_GUARD_RECORD_CODING(StorageGuardNoticeAcknowledgement)
TESSARINE_GUARD_RECORD_CODING(StorageGuardNoticeAcknowledgementReply)

}  // namespace tessarine

// Lets the key be used in unordered containers. It covers the same two fields as the key's
// equality, so equal keys hash alike. Where std::hash<int> returns the number itself, a change
// moved to the Trash gives 2 * 31 + 1 = 63.
template <>
struct std::hash<tessarine::StorageGuardDenialNotice::PresentationKey> {
    size_t operator()(const tessarine::StorageGuardDenialNotice::PresentationKey& key) const noexcept {
        return std::hash<int>()(int(key.reason)) * 31 + (key.trashMove ? 1 : 0);
    }
};
