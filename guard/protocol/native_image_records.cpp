/*
 * Codes the requests and replies for attaching and detaching native images as JSON. Required
 * fields make a decoder throw when they are missing, while optional ones are left out when unset
 * and read back as unset. A refusal is an ordinary optional text, and no rule here ties it to the
 * other fields.
 */
#include "guard/protocol/native_image_records.h"

#include "guard/protocol/guard_json.h"

namespace tessarine {

using namespace guardjson;

OrderedJson encodeJSON(const StorageGuardNativeAttachRequest& record) {
    return OrderedJson{{"instance", record.instance.text()}, {"name", record.name}};
}
void decodeJSON(const Json& object, StorageGuardNativeAttachRequest& record) {
    // A missing name fails, but an empty string is still text and is not refused by this function.
    record.instance = uuidField(object, "instance");
    record.name = stringField(object, "name");
}

OrderedJson encodeJSON(const StorageGuardNativeAttachReply& record) {
    OrderedJson object{{"instance", record.instance.text()}};
    if (record.id) object["id"] = record.id->text();
    // The mount point may hold bytes that are not UTF-8 and then goes as base64 under
    // mountPointBytes. The device and file system names have no such form and must be UTF-8.
    if (record.mountPoint) putPath(object, "mountPoint", "mountPointBytes", *record.mountPoint);
    if (record.device) object["device"] = *record.device;
    if (record.fileSystem) object["fileSystem"] = *record.fileSystem;
    if (record.refusal) object["refusal"] = *record.refusal;
    return object;
}
void decodeJSON(const Json& object, StorageGuardNativeAttachReply& record) {
    record.instance = uuidField(object, "instance");
    record.id = optionalUuidField(object, "id");
    // Fails when both forms are given, or when the byte form holds what could have gone as text.
    record.mountPoint = optionalPathField(object, "mountPoint", "mountPointBytes");
    record.device = optionalStringField(object, "device");
    record.fileSystem = optionalStringField(object, "fileSystem");
    record.refusal = optionalStringField(object, "refusal");
}

OrderedJson encodeJSON(const StorageGuardNativeDetachRequest& record) {
    return OrderedJson{{"instance", record.instance.text()}, {"id", record.id.text()}};
}
void decodeJSON(const Json& object, StorageGuardNativeDetachRequest& record) {
    record.instance = uuidField(object, "instance");
    record.id = uuidField(object, "id");
}

OrderedJson encodeJSON(const StorageGuardNativeDetachReply& record) {
    OrderedJson object{{"instance", record.instance.text()}, {"detached", record.detached}};
    if (record.refusal) object["refusal"] = *record.refusal;
    return object;
}
void decodeJSON(const Json& object, StorageGuardNativeDetachReply& record) {
    record.instance = uuidField(object, "instance");
    // Required even when a refusal is given, so the outcome is never guessed from the refusal
    // text.
    record.detached = flagField(object, "detached");
    record.refusal = optionalStringField(object, "refusal");
}

}  // namespace tessarine
