/*
 * Turns the hand-over records into JSON text and back, and compares those that need more than a
 * member-by-member match. Reading takes one path: decode parses the text into a document and
 * from_json fills the record. Writing takes two: the registration, the worker identity and the
 * receipt append their text straight to a string, while the others build a document through
 * to_json and dump it. Both paths must keep the same keys in the same order, so a new field
 * belongs in to_json, from_json and any direct encode together.
 */
#include "registry/hand_over_records.h"

#include <charconv>
#include <concepts>

#include "registry/canonical_text.h"
#include "registry/record_json.h"

namespace tessarine {
namespace {

using nlohmann::ordered_json;
namespace rj = recordjson;

// An absent text equals only another absent one, so none and an empty string differ. Two present
// texts go through canonicallyEquivalent, as a byte comparison would tell apart two spellings of
// the same characters.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || canonicallyEquivalent(*a, *b);
}

// The unqualified to_json is found through the record's namespace when this is instantiated, which
// is how it also reaches ReaderOrigin in its nested namespace. A string that is not valid UTF-8
// makes dump() throw.
template <class Record>
std::string encodeRecord(const Record& record) {
    // ordered_json keeps keys in insertion order, so the order of assignments in to_json becomes
    // the order in the text; plain nlohmann::json would sort them.
    ordered_json json;
    to_json(json, record);
    return json.dump();
}

// Writes a record's JSON object directly, in the bytes ordered_json's dump()
// gives for the same fields in the same order: the records a claim writes and
// compares are built without a document. Numbers other than integers and
// texts that may need escaping still go through nlohmann's own serializer.
class ObjectText {
public:
    // Reserving capacity leaves the string empty, and emptiness is what tells name() and finish()
    // that no field has been written yet.
    ObjectText() { out_.reserve(512); }

    ObjectText& integer(std::string_view key, std::integral auto value) {
        name(key);
        // A 64-bit integer takes at most 20 characters, sign included, so to_chars cannot run out
        // of room here and its error code needs no check.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, end);
        return *this;
    }
    // nlohmann writes a double with enough digits to read back the same value, and keeps 5 as 5.0.
    // An infinity or NaN comes out as null, which dateField refuses on decoding.
    ObjectText& number(std::string_view key, double value) {
        name(key);
        out_ += ordered_json(value).dump();
        return *this;
    }
    ObjectText& flag(std::string_view key, bool value) {
        name(key);
        out_ += value ? "true" : "false";
        return *this;
    }
    // Text that never needs escaping: upper-case UUIDs, base64.
    ObjectText& plain(std::string_view key, std::string_view value) {
        name(key);
        out_ += '"';
        out_ += value;
        out_ += '"';
        return *this;
    }
    ObjectText& text(std::string_view key, const std::string& value) {
        name(key);
        out_ += ordered_json(value).dump();
        return *this;
    }
    // A nested value already written as JSON.
    ObjectText& value(std::string_view key, std::string_view json) {
        // The JSON is appended unchecked, so the caller must pass exactly one complete value.
        name(key);
        out_ += json;
        return *this;
    }
    // Ends the chain: the text is moved out, so no field may be added afterwards. Without fields
    // the opening brace was never written, hence the whole "{}".
    std::string finish() {
        out_ += out_.empty() ? "{}" : "}";
        return std::move(out_);
    }

private:
    // The opening brace comes with the first key and a comma with each later one: version then
    // owner give {"version":1,"owner":501 before finish() closes it. Keys are copied without
    // escaping, so they must be plain literals.
    void name(std::string_view key) {
        out_ += out_.empty() ? "{\"" : ",\"";
        out_ += key;
        out_ += "\":";
    }

    std::string out_;
};

template <class Record>
Record decodeRecord(std::string_view text) {
    const ordered_json json = rj::parseObject<ordered_json>(text);
    Record record;
    from_json(json, record);
    return record;
}

}  // namespace

// SectorProbeRegistration

template <class Json>
void to_json(Json& json, const SectorProbeRegistration& r) {
    // Starting from an empty object drops anything the target held, and turns the null that
    // json["registration"] creates in an enclosing record into an object.
    json = Json::object();
    json["version"] = r.version;
    json["requestID"] = r.requestID.text();
    json["identifier"] = r.identifier.text();
    json["owner"] = r.owner;
    json["sourceDevice"] = r.sourceDevice;
    json["sourceInode"] = r.sourceInode;
    json["sourceLength"] = r.sourceLength;
    json["headerDigest"] = rj::data(r.headerDigest);
    json["geometry"] = rj::data(r.geometry);
    json["logicalSize"] = r.logicalSize;
    json["readOnly"] = r.readOnly;
    json["createdAt"] = r.createdAt.seconds;
    json["expiresAt"] = r.expiresAt.seconds;
    if (r.nativeMountBaseName) json["nativeMountBaseName"] = *r.nativeMountBaseName;
    if (r.ownedBusyMark) json["ownedBusyMark"] = *r.ownedBusyMark;
}

template <class Json>
void from_json(const Json& json, SectorProbeRegistration& r) {
    rj::requireObject(json, "registration");
    // Fields are read into a local and moved over at the end, so a throw halfway leaves the
    // caller's record as it was.
    SectorProbeRegistration d;
    d.version = rj::integerField<int64_t>(json, "version");
    d.requestID = rj::uuidField(json, "requestID");
    d.identifier = rj::uuidField(json, "identifier");
    d.owner = rj::integerField<uint32_t>(json, "owner");
    d.sourceDevice = rj::integerField<uint64_t>(json, "sourceDevice");
    d.sourceInode = rj::integerField<uint64_t>(json, "sourceInode");
    d.sourceLength = rj::integerField<uint64_t>(json, "sourceLength");
    d.headerDigest = rj::dataField(json, "headerDigest");
    d.geometry = rj::dataField(json, "geometry");
    d.logicalSize = rj::integerField<uint64_t>(json, "logicalSize");
    d.readOnly = rj::flagField(json, "readOnly");
    d.createdAt = rj::dateField(json, "createdAt");
    d.expiresAt = rj::dateField(json, "expiresAt");
    d.nativeMountBaseName = rj::optionalStringField(json, "nativeMountBaseName");
    d.ownedBusyMark = rj::optionalStringField(json, "ownedBusyMark");
    r = std::move(d);
}

// Must match to_json field for field: a receipt embeds this text, while a block binding nests the
// same registration through to_json. The UUIDs and encoded bytes are written unescaped; the two
// optional names go through text() because they may hold quotes, backslashes or control
// characters.
std::string SectorProbeRegistration::encode() const {
    ObjectText json;
    json.integer("version", version)
        .plain("requestID", requestID.text())
        .plain("identifier", identifier.text())
        .integer("owner", owner)
        .integer("sourceDevice", sourceDevice)
        .integer("sourceInode", sourceInode)
        .integer("sourceLength", sourceLength)
        .plain("headerDigest", rj::data(headerDigest))
        .plain("geometry", rj::data(geometry))
        .integer("logicalSize", logicalSize)
        .flag("readOnly", readOnly)
        .number("createdAt", createdAt.seconds)
        .number("expiresAt", expiresAt.seconds);
    if (nativeMountBaseName) json.text("nativeMountBaseName", *nativeMountBaseName);
    if (ownedBusyMark) json.text("ownedBusyMark", *ownedBusyMark);
    return json.finish();
}
SectorProbeRegistration SectorProbeRegistration::decode(std::string_view json) {
    return decodeRecord<SectorProbeRegistration>(json);
}

// The two optional names compare by canonical equivalence, which a defaulted operator would not
// do; the byte arrays must match exactly. Block bindings, receipts and reader origins pick this up
// through their defaulted operators.
bool operator==(const SectorProbeRegistration& a, const SectorProbeRegistration& b) {
    return a.version == b.version && a.requestID == b.requestID && a.identifier == b.identifier && a.owner == b.owner &&
           a.sourceDevice == b.sourceDevice && a.sourceInode == b.sourceInode && a.sourceLength == b.sourceLength &&
           a.headerDigest == b.headerDigest && a.geometry == b.geometry && a.logicalSize == b.logicalSize &&
           a.readOnly == b.readOnly && a.createdAt == b.createdAt && a.expiresAt == b.expiresAt &&
           sameText(a.nativeMountBaseName, b.nativeMountBaseName) && sameText(a.ownedBusyMark, b.ownedBusyMark);
}

// SectorProbeBlockIdentity

template <class Json>
void to_json(Json& json, const SectorProbeBlockIdentity& r) {
    json = Json::object();
    json["bsdName"] = r.bsdName;
    json["registryEntryID"] = r.registryEntryID;
    json["bootSessionUUID"] = r.bootSessionUUID.text();
}

template <class Json>
void from_json(const Json& json, SectorProbeBlockIdentity& r) {
    rj::requireObject(json, "identity");
    SectorProbeBlockIdentity d;
    d.bsdName = rj::stringField(json, "bsdName");
    d.registryEntryID = rj::integerField<uint64_t>(json, "registryEntryID");
    d.bootSessionUUID = rj::uuidField(json, "bootSessionUUID");
    r = std::move(d);
}

std::string SectorProbeBlockIdentity::encode() const { return encodeRecord(*this); }
SectorProbeBlockIdentity SectorProbeBlockIdentity::decode(std::string_view json) {
    return decodeRecord<SectorProbeBlockIdentity>(json);
}

// Written out because bsdName compares by canonical equivalence; the defaulted comparison of
// SectorProbeBlockBinding relies on it.
bool operator==(const SectorProbeBlockIdentity& a, const SectorProbeBlockIdentity& b) {
    return canonicallyEquivalent(a.bsdName, b.bsdName) && a.registryEntryID == b.registryEntryID &&
           a.bootSessionUUID == b.bootSessionUUID;
}

// SectorProbeBlockBinding

template <class Json>
void to_json(Json& json, const SectorProbeBlockBinding& r) {
    json = Json::object();
    json["version"] = r.version;
    // json["identity"] adds a null member that the nested to_json fills. Each reference is used up
    // before the next key is added, since adding one to an ordered_json can move the existing
    // members.
    to_json(json["identity"], r.identity);
    to_json(json["registration"], r.registration);
}

template <class Json>
void from_json(const Json& json, SectorProbeBlockBinding& r) {
    rj::requireObject(json, "binding");
    SectorProbeBlockBinding d;
    // The version is read but not judged here; validate() is what refuses a value other than 1.
    d.version = rj::integerField<int64_t>(json, "version");
    from_json(rj::objectField(json, "identity"), d.identity);
    from_json(rj::objectField(json, "registration"), d.registration);
    r = std::move(d);
}

std::string SectorProbeBlockBinding::encode() const { return encodeRecord(*this); }
SectorProbeBlockBinding SectorProbeBlockBinding::decode(std::string_view json) {
    return decodeRecord<SectorProbeBlockBinding>(json);
}

// SectorProbeWorkerIdentity

template <class Json>
void to_json(Json& json, const SectorProbeWorkerIdentity& r) {
    json = Json::object();
    json["processID"] = r.processID;
    json["owner"] = r.owner;
    json["bootSessionUUID"] = r.bootSessionUUID.text();
    json["startedSeconds"] = r.startedSeconds;
    json["startedMicroseconds"] = r.startedMicroseconds;
}

template <class Json>
void from_json(const Json& json, SectorProbeWorkerIdentity& r) {
    rj::requireObject(json, "worker identity");
    SectorProbeWorkerIdentity d;
    // Whether the id is above 0 and the microseconds are below 1,000,000 is left to validate().
    d.processID = rj::integerField<int32_t>(json, "processID");
    d.owner = rj::integerField<uint32_t>(json, "owner");
    d.bootSessionUUID = rj::uuidField(json, "bootSessionUUID");
    d.startedSeconds = rj::integerField<uint64_t>(json, "startedSeconds");
    d.startedMicroseconds = rj::integerField<uint64_t>(json, "startedMicroseconds");
    r = d;
}

std::string SectorProbeWorkerIdentity::encode() const {
    return ObjectText()
        .integer("processID", processID)
        .integer("owner", owner)
        .plain("bootSessionUUID", bootSessionUUID.text())
        .integer("startedSeconds", startedSeconds)
        .integer("startedMicroseconds", startedMicroseconds)
        .finish();
}
SectorProbeWorkerIdentity SectorProbeWorkerIdentity::decode(std::string_view json) {
    return decodeRecord<SectorProbeWorkerIdentity>(json);
}

// SectorProbeWorkerReceipt

template <class Json>
void to_json(Json& json, const SectorProbeWorkerReceipt& r) {
    json = Json::object();
    json["version"] = r.version;
    to_json(json["registration"], r.registration);
    to_json(json["worker"], r.worker);
    if (r.claimID) json["claimID"] = r.claimID->text();
}

template <class Json>
void from_json(const Json& json, SectorProbeWorkerReceipt& r) {
    rj::requireObject(json, "receipt");
    SectorProbeWorkerReceipt d;
    d.version = rj::integerField<int64_t>(json, "version");
    from_json(rj::objectField(json, "registration"), d.registration);
    from_json(rj::objectField(json, "worker"), d.worker);
    d.claimID = rj::optionalUuidField(json, "claimID");
    r = std::move(d);
}

std::string SectorProbeWorkerReceipt::encode() const { return encodeWith(registration.encode()); }

// Nothing compares the given text with the registration member, so it must be what
// registration.encode() returns. With a claim the result reads
// {"version":2,"registration":{...},"worker":{...},"claimID":"..."}, the same order as in to_json.
std::string SectorProbeWorkerReceipt::encodeWith(std::string_view encodedRegistration) const {
    ObjectText json;
    json.integer("version", version).value("registration", encodedRegistration).value("worker", worker.encode());
    if (claimID) json.plain("claimID", claimID->text());
    return json.finish();
}
SectorProbeWorkerReceipt SectorProbeWorkerReceipt::decode(std::string_view json) {
    return decodeRecord<SectorProbeWorkerReceipt>(json);
}

// SectorProbeWriteFailure

template <class Json>
void to_json(Json& json, const SectorProbeWriteFailure& r) {
    json = Json::object();
    to_json(json["worker"], r.worker);
    json["code"] = r.code;
}

template <class Json>
void from_json(const Json& json, SectorProbeWriteFailure& r) {
    rj::requireObject(json, "write failure");
    SectorProbeWriteFailure d;
    from_json(rj::objectField(json, "worker"), d.worker);
    d.code = rj::integerField<int32_t>(json, "code");
    r = std::move(d);
}

std::string SectorProbeWriteFailure::encode() const { return encodeRecord(*this); }
SectorProbeWriteFailure SectorProbeWriteFailure::decode(std::string_view json) {
    return decodeRecord<SectorProbeWriteFailure>(json);
}

// SectorProbeRegistry::ReaderOrigin

namespace SectorProbeRegistry {

template <class Json>
void to_json(Json& json, const ReaderOrigin& r) {
    json = Json::object();
    // The qualifier names the outer namespace's template directly; ordinary lookup of the plain
    // name would stop at this namespace's own to_json, which takes a ReaderOrigin.
    tessarine::to_json(json["record"], r.record);
    json["capability"] = rj::data(r.capability);
}

template <class Json>
void from_json(const Json& json, ReaderOrigin& r) {
    rj::requireObject(json, "reader origin");
    ReaderOrigin d;
    tessarine::from_json(rj::objectField(json, "record"), d.record);
    d.capability = rj::dataField(json, "capability");
    r = std::move(d);
}

std::string ReaderOrigin::encode() const { return encodeRecord(*this); }
ReaderOrigin ReaderOrigin::decode(std::string_view json) { return decodeRecord<ReaderOrigin>(json); }

}  // namespace SectorProbeRegistry

// ContainerRegistration

template <class Json>
void to_json(Json& json, const ContainerRegistration& r) {
    json = Json::object();
    json["name"] = r.name;
    json["password"] = r.password;
    if (r.credentialToken) json["credentialToken"] = *r.credentialToken;
    if (r.credentialVersion) json["credentialVersion"] = *r.credentialVersion;
}

template <class Json>
void from_json(const Json& json, ContainerRegistration& r) {
    rj::requireObject(json, "container registration");
    ContainerRegistration d;
    d.name = rj::stringField(json, "name");
    d.password = rj::stringField(json, "password");
    d.credentialToken = rj::optionalStringField(json, "credentialToken");
    d.credentialVersion = rj::optionalIntegerField<int64_t>(json, "credentialVersion");
    r = std::move(d);
}

std::string ContainerRegistration::encode() const { return encodeRecord(*this); }
ContainerRegistration ContainerRegistration::decode(std::string_view json) {
    return decodeRecord<ContainerRegistration>(json);
}

// Name, password and token match across Unicode spellings, so é as one code point equals e
// followed by a combining accent. An absent version equals only an absent one, not 0.
bool operator==(const ContainerRegistration& a, const ContainerRegistration& b) {
    return canonicallyEquivalent(a.name, b.name) && canonicallyEquivalent(a.password, b.password) &&
           sameText(a.credentialToken, b.credentialToken) && a.credentialVersion == b.credentialVersion;
}

// The template bodies live in this file and the header only declares them, so another source file
// can link against them only for the types instantiated here.
#define TESSARINE_INSTANTIATE(Record, Json)                    \
    template void to_json<Json>(Json & json, const Record& r); \
    template void from_json<Json>(const Json& json, Record& r);
// A new record needs its own line below, besides its declaration in the header, or nesting it from
// another file fails at link time.
#define TESSARINE_INSTANTIATE_BOTH(Record)        \
    TESSARINE_INSTANTIATE(Record, nlohmann::json) \
    TESSARINE_INSTANTIATE(Record, nlohmann::ordered_json)
TESSARINE_INSTANTIATE_BOTH(SectorProbeRegistration)
TESSARINE_INSTANTIATE_BOTH(SectorProbeBlockIdentity)
TESSARINE_INSTANTIATE_BOTH(SectorProbeBlockBinding)
TESSARINE_INSTANTIATE_BOTH(SectorProbeWorkerIdentity)
TESSARINE_INSTANTIATE_BOTH(SectorProbeWorkerReceipt)
TESSARINE_INSTANTIATE_BOTH(SectorProbeWriteFailure)
TESSARINE_INSTANTIATE_BOTH(ContainerRegistration)
namespace SectorProbeRegistry {
// Instantiated inside its own namespace, because an explicit instantiation with an unqualified
// name must stand where the template was declared.
TESSARINE_INSTANTIATE_BOTH(ReaderOrigin)
}
#undef TESSARINE_INSTANTIATE_BOTH
#undef TESSARINE_INSTANTIATE

}  // namespace tessarine
