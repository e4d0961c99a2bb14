#include "guard/protocol/operation_records.h"

#include <array>

#include "guard/protocol/guard_json.h"

namespace tessarine {
namespace {

using namespace guardjson;

constexpr std::array<std::string_view, 3> kActions = {"delete", "rename", "trash"};

}  // namespace

const char* rawValue(StorageGuardOperationSpec::Action action) noexcept { return kActions[size_t(action)].data(); }

bool isWellFormedOperationPath(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/') return false;
    if (path.size() > 3000) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    if (path == "/") return false;
    for (size_t start = 1;;) {
        const size_t end = path.find('/', start);
        const std::string_view piece = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

OrderedJson encodeJSON(const StorageGuardOperationSpec& record) {
    OrderedJson object{{"action", rawValue(record.action)},
                       {"sourcePath", record.sourcePath},
                       {"source", encodeJSON(record.source)},
                       {"sourceParent", encodeJSON(record.sourceParent)}};
    if (record.destinationPath) object["destinationPath"] = *record.destinationPath;
    if (record.destinationParent) object["destinationParent"] = encodeJSON(*record.destinationParent);
    if (record.replacement) object["replacement"] = encodeJSON(*record.replacement);
    return object;
}
void decodeJSON(const Json& object, StorageGuardOperationSpec& record) {
    requireObject(object, "operation");
    record.action = enumField<StorageGuardOperationSpec::Action>(object, "action", kActions);
    record.sourcePath = stringField(object, "sourcePath");
    record.source = nestedRecord<StorageGuardNodeID>(object, "source");
    record.sourceParent = nestedRecord<StorageGuardNodeID>(object, "sourceParent");
    record.destinationPath = optionalStringField(object, "destinationPath");
    record.destinationParent = optionalNestedRecord<StorageGuardNodeID>(object, "destinationParent");
    record.replacement = optionalNestedRecord<StorageGuardNodeID>(object, "replacement");
}

OrderedJson encodeJSON(const StorageGuardOperationRequest& record) {
    return OrderedJson{{"instance", record.instance.text()},
                       {"expectedRevision", record.expectedRevision},
                       {"challenge", record.challenge.text()},
                       {"peerAuditToken", base64Encode(record.peerAuditToken)},
                       {"operation", encodeJSON(record.operation)}};
}
void decodeJSON(const Json& object, StorageGuardOperationRequest& record) {
    record.instance = uuidField(object, "instance");
    record.expectedRevision = integerField<uint64_t>(object, "expectedRevision");
    record.challenge = uuidField(object, "challenge");
    record.peerAuditToken = dataField(object, "peerAuditToken");
    record.operation = nestedRecord<StorageGuardOperationSpec>(object, "operation");
}

OrderedJson encodeJSON(const StorageGuardOperationPermit& record) {
    return OrderedJson{{"instance", record.instance.text()}, {"id", record.id.text()}, {"expires", record.expires}};
}
void decodeJSON(const Json& object, StorageGuardOperationPermit& record) {
    record.instance = uuidField(object, "instance");
    record.id = uuidField(object, "id");
    record.expires = integerField<uint64_t>(object, "expires");
}

OrderedJson encodeJSON(const StorageGuardOperationReply& record) {
    OrderedJson object{{"instance", record.instance.text()}};
    if (record.permit) object["permit"] = encodeJSON(*record.permit);
    object["accepted"] = record.accepted;
    object["consumed"] = record.consumed;
    return object;
}
void decodeJSON(const Json& object, StorageGuardOperationReply& record) {
    record.instance = uuidField(object, "instance");
    record.permit = optionalNestedRecord<StorageGuardOperationPermit>(object, "permit");
    record.accepted = flagField(object, "accepted");
    record.consumed = flagField(object, "consumed");
}

OrderedJson encodeJSON(const StorageGuardOperationEnd& record) {
    return OrderedJson{{"instance", record.instance.text()}, {"id", record.id.text()}};
}
void decodeJSON(const Json& object, StorageGuardOperationEnd& record) {
    record.instance = uuidField(object, "instance");
    record.id = uuidField(object, "id");
}

OrderedJson encodeJSON(const StorageGuardOperationCall& record) {
    OrderedJson object{{"instance", record.instance.text()}, {"id", record.id.text()}};
    if (record.name) object["name"] = *record.name;
    return object;
}
void decodeJSON(const Json& object, StorageGuardOperationCall& record) {
    record.instance = uuidField(object, "instance");
    record.id = uuidField(object, "id");
    record.name = optionalStringField(object, "name");
}

OrderedJson encodeJSON(const StorageGuardOperationCallReply& record) {
    return OrderedJson{{"instance", record.instance.text()}, {"error", record.error}};
}
void decodeJSON(const Json& object, StorageGuardOperationCallReply& record) {
    record.instance = uuidField(object, "instance");
    record.error = integerField<int32_t>(object, "error");
}

OrderedJson encodeJSON(const StorageGuardOperationInspection& record) {
    return OrderedJson{
        {"instance", record.instance.text()}, {"allowed", record.allowed}, {"openStorage", record.openStorage}};
}
void decodeJSON(const Json& object, StorageGuardOperationInspection& record) {
    record.instance = uuidField(object, "instance");
    record.allowed = flagField(object, "allowed");
    record.openStorage = flagField(object, "openStorage");
}

OrderedJson encodeJSON(const StorageGuardCreationClaimRequest& record) {
    return OrderedJson{{"instance", record.instance.text()},
                       {"path", record.path},
                       {"peerAuditToken", base64Encode(record.peerAuditToken)}};
}
void decodeJSON(const Json& object, StorageGuardCreationClaimRequest& record) {
    record.instance = uuidField(object, "instance");
    record.path = stringField(object, "path");
    record.peerAuditToken = dataField(object, "peerAuditToken");
}

OrderedJson encodeJSON(const StorageGuardCreationClaimReply& record) {
    OrderedJson object{{"instance", record.instance.text()}};
    if (record.id) object["id"] = record.id->text();
    return object;
}
void decodeJSON(const Json& object, StorageGuardCreationClaimReply& record) {
    record.instance = uuidField(object, "instance");
    record.id = optionalUuidField(object, "id");
}

}  // namespace tessarine
