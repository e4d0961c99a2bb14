/*
 * Converts the control, mount and denial-notice records to JSON and back. Encoders build ordered
 * objects, so keys come out in the sequence written here, and unset optional members are left out.
 * Decoders fill a record passed by reference and throw on bad input, so a record can be half
 * filled when one fails; decodeGuardRecord catches the exception and returns nothing. Enumerations
 * travel as words from the tables below, and a record that holds another calls that record's own
 * coder.
 */
#include "guard/protocol/control_records.h"

#include <string_view>

#include "engine/crypto/hashes/sha256.h"
#include "guard/protocol/guard_json.h"
#include "guard/protocol/request_checks.h"

namespace tessarine {
namespace {

using namespace guardjson;

// rawValue indexes these tables by the enumerator's number, and enumField turns a matching index
// back into the enumerator. The words must therefore stand in the order of the enum's declaration:
// swapping two here would change the meaning of a message without any compile error.
constexpr std::array<std::string_view, 5> kControlResults = {"saved", "unauthorized", "conflict", "invalidRequest",
                                                             "persistenceFailed"};
constexpr std::array<std::string_view, 3> kMountActions = {"reserve", "activate", "release"};
constexpr std::array<std::string_view, 3> kReasons = {"openStorage", "deletion", "change"};

// The most significant byte goes first: 0x0102 gives six zero bytes, then 01 and 02. The result
// does not depend on the machine's byte order, which keeps fingerprints comparable.
void putBigEndian(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(value >> (56 - 8 * i));
}

}  // namespace

// The pointer can be used as a C string because the table entries view whole string literals,
// which end in a zero byte. The index is not checked, so only declared enumerators may be passed.
const char* rawValue(StorageGuardControlResult result) noexcept { return kControlResults[size_t(result)].data(); }
const char* rawValue(StorageGuardMountRequest::Action action) noexcept { return kMountActions[size_t(action)].data(); }
const char* rawValue(StorageGuardDenialNotice::Reason reason) noexcept { return kReasons[size_t(reason)].data(); }

OrderedJson encodeJSON(const StorageGuardChallenge& record) {
    return OrderedJson{{"nonce", record.nonce.text()}, {"status", encodeJSON(record.status)}};
}
void decodeJSON(const Json& object, StorageGuardChallenge& record) {
    record.nonce = uuidField(object, "nonce");
    record.status = nestedRecord<StorageGuardStatus>(object, "status");
}

OrderedJson encodeJSON(const StorageGuardPreferenceRequest& record) {
    return OrderedJson{{"instance", record.instance.text()},
                       {"expectedRevision", record.expectedRevision},
                       {"challenge", record.challenge.text()},
                       {"enabled", record.enabled}};
}
void decodeJSON(const Json& object, StorageGuardPreferenceRequest& record) {
    record.instance = uuidField(object, "instance");
    record.expectedRevision = integerField<uint64_t>(object, "expectedRevision");
    record.challenge = uuidField(object, "challenge");
    record.enabled = flagField(object, "enabled");
}

OrderedJson encodeJSON(const StorageGuardControlReply& record) {
    return OrderedJson{{"result", rawValue(record.result)}, {"status", encodeJSON(record.status)}};
}
void decodeJSON(const Json& object, StorageGuardControlReply& record) {
    record.result = enumField<StorageGuardControlResult>(object, "result", kControlResults);
    record.status = nestedRecord<StorageGuardStatus>(object, "status");
}

OrderedJson encodeJSON(const StorageGuardMountRequest& record) {
    OrderedJson object{
        {"instance", record.instance.text()}, {"lease", record.lease.text()}, {"action", rawValue(record.action)}};
    // A path is written under one of its two keys: as text when it is valid UTF-8, otherwise as
    // base64 under the bytes key.
    if (record.path) putPath(object, "path", "pathBytes", *record.path);
    if (record.mountPoint) putPath(object, "mountPoint", "mountPointBytes", *record.mountPoint);
    if (record.expected) object["expected"] = encodeJSON(*record.expected);
    if (record.readOnlySource) object["readOnlySource"] = *record.readOnlySource;
    return object;
}
void decodeJSON(const Json& object, StorageGuardMountRequest& record) {
    record.instance = uuidField(object, "instance");
    record.lease = uuidField(object, "lease");
    // The action does not decide which optional fields must be present: a reserve without a path
    // decodes like one that has it. Code that acts on the request has to check for the fields it
    // needs.
    record.action = enumField<StorageGuardMountRequest::Action>(object, "action", kMountActions);
    record.path = optionalPathField(object, "path", "pathBytes");
    record.mountPoint = optionalPathField(object, "mountPoint", "mountPointBytes");
    record.expected = optionalNestedRecord<StorageGuardNodeID>(object, "expected");
    record.readOnlySource = optionalFlagField(object, "readOnlySource");
}

OrderedJson encodeJSON(const StorageGuardMountLease& record) {
    OrderedJson object{
        {"instance", record.instance.text()}, {"lease", record.lease.text()}, {"node", encodeJSON(record.node)}};
    if (record.readerProtected) object["readerProtected"] = *record.readerProtected;
    return object;
}
void decodeJSON(const Json& object, StorageGuardMountLease& record) {
    record.instance = uuidField(object, "instance");
    record.lease = uuidField(object, "lease");
    record.node = nestedRecord<StorageGuardNodeID>(object, "node");
    record.readerProtected = optionalFlagField(object, "readerProtected");
}

OrderedJson encodeJSON(const StorageGuardMountReply& record) {
    OrderedJson object{{"instance", record.instance.text()}};
    // The object is built in steps so that the lease, when there is one, stands between instance
    // and accepted.
    if (record.lease) object["lease"] = encodeJSON(*record.lease);
    object["accepted"] = record.accepted;
    return object;
}
void decodeJSON(const Json& object, StorageGuardMountReply& record) {
    record.instance = uuidField(object, "instance");
    record.lease = optionalNestedRecord<StorageGuardMountLease>(object, "lease");
    record.accepted = flagField(object, "accepted");
}

OrderedJson encodeJSON(const StorageGuardDeniedSource& record) {
    // The path goes as plain JSON text, without the byte form that mount requests have. It must be
    // valid UTF-8, since dump() with its default error handling throws on anything else.
    return OrderedJson{{"path", record.path}, {"node", encodeJSON(record.node)}};
}
void decodeJSON(const Json& object, StorageGuardDeniedSource& record) {
    // Named checks like this one make a value of the wrong kind fail with "source" in the error,
    // before its fields are looked up.
    requireObject(object, "source");
    record.path = stringField(object, "path");
    record.node = nestedRecord<StorageGuardNodeID>(object, "node");
}

// The path is hashed without a length or separator. The result stays unambiguous because the
// numbers after it take exactly 32 bytes, so the end of the path is fixed by the total length.
// Changing the order or width of the numbers changes the fingerprint of the same source.
std::array<uint8_t, 32> StorageGuardDeniedSource::fingerprint() const {
    uint8_t numbers[32];
    putBigEndian(numbers, node.device);
    putBigEndian(numbers + 8, node.inode);
    // The casts keep the bit pattern, so a birth time before 1970 hashes as its two's complement
    // value.
    putBigEndian(numbers + 16, uint64_t(node.birthSeconds));
    putBigEndian(numbers + 24, uint64_t(node.birthNanoseconds));
    sha256_state state;
    sha256_init(&state);
    // Paths are at most a few kilobytes in practice; feed them in pieces anyway.
    for (size_t done = 0; done < path.size();) {
        // The cap of 1 GiB makes the length fit the 32-bit argument. A path of 2.5 GiB would go as
        // 1, 1 and 0.5 GiB; an empty path skips the loop and only the numbers are hashed.
        const uint32_t piece = uint32_t(std::min<size_t>(path.size() - done, 1u << 30));
        sha256_update(&state, path.data() + done, piece);
        done += piece;
    }
    sha256_update(&state, numbers, sizeof numbers);
    std::array<uint8_t, 32> digest{};
    sha256_final(&state, digest.data());
    return digest;
}

OrderedJson encodeJSON(const StorageGuardDenialNotice& record) {
    OrderedJson object{{"id", record.id.text()}, {"reason", rawValue(record.reason)}};
    if (record.expiresAtUptimeNanoseconds) object["expiresAtUptimeNanoseconds"] = *record.expiresAtUptimeNanoseconds;
    // Written only when true, since the decoder reads a missing flag as false.
    if (record.trashMove) object["trashMove"] = true;
    if (record.source) object["source"] = encodeJSON(*record.source);
    return object;
}

void decodeJSON(const Json& object, StorageGuardDenialNotice& record) {
    // Batch items come straight from a JSON array and may be of any type, so the check is made
    // here and not by the caller.
    requireObject(object, "notice");
    record.id = uuidField(object, "id");
    record.reason = enumField<StorageGuardDenialNotice::Reason>(object, "reason", kReasons);
    record.expiresAtUptimeNanoseconds = optionalIntegerField<uint64_t>(object, "expiresAtUptimeNanoseconds");
    // Read outside the try block: a trashMove of the wrong type fails the whole notice, even for a
    // reason that ignores the flag.
    const bool trashMove = optionalFlagField(object, "trashMove").value_or(false);
    // A damaged or implausible source is dropped; the notice is still shown.
    record.source.reset();
    // Only the source is read leniently. Errors in the fields above have already left the function
    // as exceptions, because a notice without a valid id or reason is of no use.
    try {
        record.source = optionalNestedRecord<StorageGuardDeniedSource>(object, "source");
    } catch (const RecordDecodingError&) {
        record.source.reset();
    } catch (const nlohmann::json::exception&) {
        record.source.reset();
    }
    using Reason = StorageGuardDenialNotice::Reason;
    // The flag survives only for a change, the same rule presentationKey applies: a deletion sent
    // with trashMove true decodes as false.
    record.trashMove = record.reason == Reason::change && trashMove;
    // A notice about opening storage loses its source even when that source decoded well. For the
    // other reasons it must also pass the request checks, because correct JSON types alone do not
    // make it plausible.
    if (record.reason == Reason::openStorage || (record.source && !isWellFormedStorageRequest(*record.source)))
        record.source.reset();
}

OrderedJson encodeJSON(const StorageGuardNoticeBatch& record) {
    OrderedJson notices = OrderedJson::array();
    for (const auto& notice : record.notices) notices.push_back(encodeJSON(notice));
    return OrderedJson{{"instance", record.instance.text()},
                       {"notices", std::move(notices)},
                       {"requiresAcknowledgement", record.requiresAcknowledgement}};
}
void decodeJSON(const Json& object, StorageGuardNoticeBatch& record) {
    record.instance = uuidField(object, "instance");
    const Json& notices = require(object, "notices");
    if (!notices.is_array()) fail("notices", "is not a list");
    record.notices.clear();
    // One bad item throws and so fails the whole batch, while an empty list is accepted. The order
    // of the list is kept.
    for (const auto& item : notices) {
        StorageGuardDenialNotice notice;
        decodeJSON(item, notice);
        record.notices.push_back(std::move(notice));
    }
    // The flag may be absent or null, which reads as false; a value that is not a boolean still
    // fails.
    record.requiresAcknowledgement = defaultFalseFlagField(object, "requiresAcknowledgement");
}

OrderedJson encodeJSON(const StorageGuardNoticeAcknowledgement& record) {
    OrderedJson ids = OrderedJson::array();
    for (const auto& id : record.ids) ids.push_back(id.text());
    return OrderedJson{{"instance", record.instance.text()}, {"ids", std::move(ids)}};
}
void decodeJSON(const Json& object, StorageGuardNoticeAcknowledgement& record) {
    record.instance = uuidField(object, "instance");
    const Json& ids = require(object, "ids");
    if (!ids.is_array()) fail("ids", "is not a list");
    record.ids.clear();
    // Ids are kept in the order received, duplicates included. An item that is not a valid id
    // fails the whole acknowledgement.
    for (const auto& id : ids) record.ids.push_back(uuid(id, "ids"));
}

OrderedJson encodeJSON(const StorageGuardNoticeAcknowledgementReply& record) {
    return OrderedJson{{"instance", record.instance.text()}, {"accepted", record.accepted}};
}
void decodeJSON(const Json& object, StorageGuardNoticeAcknowledgementReply& record) {
    record.instance = uuidField(object, "instance");
    record.accepted = flagField(object, "accepted");
}

}  // namespace tessarine
