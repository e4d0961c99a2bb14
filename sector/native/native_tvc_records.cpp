/*
 * Turns the session's records into JSON and back, and maps phases to their stored names. Each
 * record writes its nested records through their own json() and reads them through their fromJSON,
 * so a fault deep inside throws out of the whole read. Writers use ordered JSON and readers plain
 * JSON, because key order matters to the text written but not to a lookup by key. Text from
 * storage enters through parseRecord, which bounds its size first.
 */
#include "sector/native/native_tvc_records.h"

#include <array>

namespace tessarine {

using namespace strictjson;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Indexed by the enum's value, so the order must follow the declaration: attached has value 5 and
// stands at index 5. The names are stored in records, so changing one makes older records with
// that phase unreadable.
constexpr std::array<std::string_view, 15> kPhaseNames = {
    "selected",        "registering",    "attachingTransportImage", "mountingService",
    "attachingImage",  "attached",       "mountingNativeVolumes",   "mounted",
    "closingImage",    "closingService", "closingTransportImage",   "retiringContext",
    "releasingSource", "closed",         "cleanupPending",
};

}  // namespace

std::string_view nativeTVCSessionPhaseName(NativeTVCSessionPhase phase) noexcept {
    // at() throws for a value outside the table, and noexcept turns that into termination, so only
    // declared phases may be passed.
    return kPhaseNames.at(static_cast<std::size_t>(phase));
}

std::optional<NativeTVCSessionPhase> nativeTVCSessionPhaseNamed(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
        if (kPhaseNames[i] == name) return static_cast<NativeTVCSessionPhase>(i);
    }
    return std::nullopt;
}

namespace nativejson {

// The key serves only to name the field in the error; the caller has already looked the value up.
StorageURL url(const Json& value, const char* key) {
    const std::string written = text(value, key);
    auto parsed = StorageURL::parse(written);
    if (!parsed || !parsed->isFileURL() || parsed->path().empty() || parsed->path().front() != '/')
        fail(key, "is not an absolute file URL");
    return std::move(*parsed);
}

StorageURL urlField(const Json& object, const char* key) { return url(require(object, key), key); }

// Only an absent value gives nothing; one that is present but no absolute file URL still throws.
std::optional<StorageURL> optionalURLField(const Json& object, const char* key) {
    const Json* value = find(object, key);
    if (!value) return std::nullopt;
    return url(*value, key);
}

NativeTVCSessionPhase phaseField(const Json& object, const char* key) {
    auto phase = nativeTVCSessionPhaseNamed(text(require(object, key), key));
    if (!phase) fail(key, "is not a session phase");
    return *phase;
}

Json parseRecord(std::string_view text) {
    // Checked before parsing, so an oversized text costs no parse. Exactly 65536 bytes still pass,
    // 65537 do not.
    if (text.size() > kNativeTVCRecordLimit) throw RecordDecodingError("the record is too long");
    return parseObject<Json>(text);
}

}  // namespace nativejson

// Keys come out in the order they are assigned here, so moving a line changes the stored text.
OrderedJson NativeTVCImage::json() const {
    OrderedJson out;
    out["device"] = device;
    out["rawURL"] = rawURL.absoluteString();
    if (registryEntryID) out["registryEntryID"] = *registryEntryID;
    if (bootSessionUUID) out["bootSessionUUID"] = bootSessionUUID->text();
    if (serviceAttachment) out["serviceAttachment"] = serviceAttachment->text();
    return out;
}

NativeTVCImage NativeTVCImage::fromJSON(const Json& json) {
    requireObject(json, "image");
    // The values fill the members by position. The last two have the same type, so swapping them
    // would compile and silently exchange the boot session with the service attachment.
    return {stringField(json, "device"), nativejson::urlField(json, "rawURL"),
            optionalIntegerField<uint64_t>(json, "registryEntryID"), optionalUuidField(json, "bootSessionUUID"),
            optionalUuidField(json, "serviceAttachment")};
}

OrderedJson NativeTVCTransportImage::json() const {
    OrderedJson out;
    out["device"] = device;
    out["sourceURL"] = sourceURL.absoluteString();
    // Written without a condition, unlike in NativeTVCImage: the reader requires this key here.
    out["registryEntryID"] = registryEntryID;
    if (bootSessionUUID) out["bootSessionUUID"] = bootSessionUUID->text();
    return out;
}

NativeTVCTransportImage NativeTVCTransportImage::fromJSON(const Json& json) {
    requireObject(json, "image");
    return {stringField(json, "device"), nativejson::urlField(json, "sourceURL"),
            integerField<uint64_t>(json, "registryEntryID"), optionalUuidField(json, "bootSessionUUID")};
}

OrderedJson NativeTVCTransportState::json() const {
    // Made an object explicitly because a default JSON value is null. With no image, null would be
    // read back as no transport state at all, while {} is read back as a state whose image is
    // still missing.
    OrderedJson out = OrderedJson::object();
    if (image) out["image"] = image->json();
    return out;
}

NativeTVCTransportState NativeTVCTransportState::fromJSON(const Json& json) {
    requireObject(json, "transport");
    NativeTVCTransportState out;
    if (const Json* value = find(json, "image")) out.image = NativeTVCTransportImage::fromJSON(*value);
    return out;
}

OrderedJson NativeTVCServiceIdentity::json() const {
    OrderedJson out;
    out["fileSystemID"] = fileSystemID;
    out["source"] = source;
    return out;
}

NativeTVCServiceIdentity NativeTVCServiceIdentity::fromJSON(const Json& json) {
    requireObject(json, "serviceIdentity");
    return {integerField<uint64_t>(json, "fileSystemID"), stringField(json, "source")};
}

OrderedJson NativeTVCServiceMount::json() const {
    OrderedJson out;
    out["url"] = url.absoluteString();
    out["identity"] = identity.json();
    return out;
}

NativeTVCServiceMount NativeTVCServiceMount::fromJSON(const Json& json) {
    requireObject(json, "service mount");
    return {nativejson::urlField(json, "url"), NativeTVCServiceIdentity::fromJSON(require(json, "identity"))};
}

OrderedJson NativeTVCVolume::json() const {
    OrderedJson out;
    out["device"] = device;
    // Held as plain text, not as a Uuid, so it is written back just as it was read.
    if (uuid) out["uuid"] = *uuid;
    out["filesystem"] = filesystem;
    out["mountURL"] = mountURL.absoluteString();
    return out;
}

NativeTVCVolume NativeTVCVolume::fromJSON(const Json& json) {
    requireObject(json, "volume");
    // Filled by position as well; device and filesystem are both strings, so the compiler would
    // not notice them swapped.
    return {stringField(json, "device"), optionalStringField(json, "uuid"), stringField(json, "filesystem"),
            nativejson::urlField(json, "mountURL")};
}

}  // namespace tessarine
