#pragma once

// The records of a native container session and its stored document. The
// JSON form is a file format read back by later processes: compact, keys by
// field name, absent optionals left out, URLs as absolute "file://" strings,
// UUIDs upper-case, 64-bit integers exact. Readers are strict (declared
// widths, no float for an integer, null read as absent, unknown keys
// ignored) and throw RecordDecodingError.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/record_decoding_error.h"
#include "base/values/strict_json.h"
#include "base/values/uuid.h"
#include "engine/interface/policy/storage_url.h"
#include "sector/native/native_tvc_journal.h"

namespace tessarine {

// Declaration order is the order of a normal life.
enum class NativeTVCSessionPhase {
    selected,
    registering,
    attachingTransportImage,
    mountingService,
    attachingImage,
    attached,
    mountingNativeVolumes,
    mounted,
    closingImage,
    closingService,
    closingTransportImage,
    retiringContext,
    releasingSource,
    closed,
    cleanupPending,
};

std::string_view nativeTVCSessionPhaseName(NativeTVCSessionPhase phase) noexcept;
// Nothing for any text but one of the fifteen names.
std::optional<NativeTVCSessionPhase> nativeTVCSessionPhaseNamed(std::string_view name) noexcept;

// The largest stored record: what the journal takes in one write.
inline constexpr std::size_t kNativeTVCRecordLimit = NativeTVCJournal::kMaximumLength;

// The decrypted image attached as a disk without mounting.
struct NativeTVCImage {
    std::string device;
    StorageURL rawURL;
    std::optional<uint64_t> registryEntryID;
    std::optional<Uuid> bootSessionUUID;
    // The protection service's attachment when the service attached the
    // image (and mounted its volume) for a process without root: only the
    // service can undo it, by this id.
    std::optional<Uuid> serviceAttachment;

    nlohmann::ordered_json json() const;
    static NativeTVCImage fromJSON(const nlohmann::json& json);
    friend bool operator==(const NativeTVCImage&, const NativeTVCImage&) = default;
};

// The encrypted container file attached as a raw disk with nothing mounted.
struct NativeTVCTransportImage {
    std::string device;
    StorageURL sourceURL;
    uint64_t registryEntryID = 0;
    std::optional<Uuid> bootSessionUUID;

    nlohmann::ordered_json json() const;
    static NativeTVCTransportImage fromJSON(const nlohmann::json& json);
    friend bool operator==(const NativeTVCTransportImage&, const NativeTVCTransportImage&) = default;
};

// The transport step inside a snapshot; no image while the attach has not
// returned (written as an empty object).
struct NativeTVCTransportState {
    std::optional<NativeTVCTransportImage> image;

    nlohmann::ordered_json json() const;
    static NativeTVCTransportState fromJSON(const nlohmann::json& json);
    friend bool operator==(const NativeTVCTransportState&, const NativeTVCTransportState&) = default;
};

struct NativeTVCServiceIdentity {
    uint64_t fileSystemID = 0;
    std::string source;

    nlohmann::ordered_json json() const;
    static NativeTVCServiceIdentity fromJSON(const nlohmann::json& json);
    friend bool operator==(const NativeTVCServiceIdentity&, const NativeTVCServiceIdentity&) = default;
};

// What mounting the service volume answers.
struct NativeTVCServiceMount {
    StorageURL url;
    NativeTVCServiceIdentity identity;

    nlohmann::ordered_json json() const;
    static NativeTVCServiceMount fromJSON(const nlohmann::json& json);
    friend bool operator==(const NativeTVCServiceMount&, const NativeTVCServiceMount&) = default;
};

// One inner volume mounted from the decrypted image.
struct NativeTVCVolume {
    std::string device;
    std::optional<std::string> uuid;
    std::string filesystem;
    StorageURL mountURL;

    nlohmann::ordered_json json() const;
    static NativeTVCVolume fromJSON(const nlohmann::json& json);
    friend bool operator==(const NativeTVCVolume&, const NativeTVCVolume&) = default;
};

namespace nativejson {

// A URL value: an absolute file URL.
StorageURL url(const nlohmann::json& value, const char* key);
StorageURL urlField(const nlohmann::json& object, const char* key);
std::optional<StorageURL> optionalURLField(const nlohmann::json& object, const char* key);
NativeTVCSessionPhase phaseField(const nlohmann::json& object, const char* key);
// Parses a stored record's text, refusing one longer than the record limit.
nlohmann::json parseRecord(std::string_view text);

}  // namespace nativejson

// The session document, over the owner's registration record type: any
// record with equality and nlohmann to_json (ordered_json) and from_json
// (json). Made by the session; read back by the owner to retire a session.
template <class Registration>
struct NativeTVCSessionSnapshot {
    NativeTVCSessionSnapshot() = default;
    // A new document: phase selected, no volumes, nothing else.
    NativeTVCSessionSnapshot(Uuid requestID, StorageURL sourceURL)
        : requestID(requestID), sourceURL(std::move(sourceURL)) {}

    Uuid requestID;
    StorageURL sourceURL;
    NativeTVCSessionPhase phase = NativeTVCSessionPhase::selected;
    std::optional<Registration> registration;
    std::optional<int64_t> registrationIntentVersion;
    std::optional<Registration> retiredRegistration;
    std::optional<NativeTVCTransportState> transport;
    std::optional<StorageURL> serviceURL;
    std::optional<NativeTVCServiceIdentity> serviceIdentity;
    std::optional<NativeTVCImage> image;
    std::vector<NativeTVCVolume> volumes;

    friend bool operator==(const NativeTVCSessionSnapshot&, const NativeTVCSessionSnapshot&) = default;

    nlohmann::ordered_json json() const {
        nlohmann::ordered_json out;
        out["requestID"] = requestID.text();
        out["sourceURL"] = sourceURL.absoluteString();
        out["phase"] = std::string(nativeTVCSessionPhaseName(phase));
        if (registration) out["registration"] = *registration;
        if (registrationIntentVersion) out["registrationIntentVersion"] = *registrationIntentVersion;
        if (retiredRegistration) out["retiredRegistration"] = *retiredRegistration;
        if (transport) out["transport"] = transport->json();
        if (serviceURL) out["serviceURL"] = serviceURL->absoluteString();
        if (serviceIdentity) out["serviceIdentity"] = serviceIdentity->json();
        if (image) out["image"] = image->json();
        auto list = nlohmann::ordered_json::array();
        for (const auto& volume : volumes) list.push_back(volume.json());
        out["volumes"] = std::move(list);
        return out;
    }

    // Compact JSON text; throws what the registration's encoding throws.
    std::string encode() const { return json().dump(); }

    static NativeTVCSessionSnapshot fromJSON(const nlohmann::json& json) {
        using namespace strictjson;
        requireObject(json, "snapshot");
        NativeTVCSessionSnapshot out{uuidField(json, "requestID"), nativejson::urlField(json, "sourceURL")};
        out.phase = nativejson::phaseField(json, "phase");
        out.registration = registrationField(json, "registration");
        out.registrationIntentVersion = optionalIntegerField<int64_t>(json, "registrationIntentVersion");
        out.retiredRegistration = registrationField(json, "retiredRegistration");
        if (const auto* value = find(json, "transport")) out.transport = NativeTVCTransportState::fromJSON(*value);
        out.serviceURL = nativejson::optionalURLField(json, "serviceURL");
        if (const auto* value = find(json, "serviceIdentity"))
            out.serviceIdentity = NativeTVCServiceIdentity::fromJSON(*value);
        if (const auto* value = find(json, "image")) out.image = NativeTVCImage::fromJSON(*value);
        const auto& list = require(json, "volumes");
        if (!list.is_array()) fail("volumes", "is not a list");
        for (const auto& volume : list) out.volumes.push_back(NativeTVCVolume::fromJSON(volume));
        return out;
    }

    // Reads a stored record as a whole: any fault makes it unreadable.
    static NativeTVCSessionSnapshot decode(std::string_view text) { return fromJSON(nativejson::parseRecord(text)); }

private:
    static std::optional<Registration> registrationField(const nlohmann::json& json, const char* key) {
        const auto* value = strictjson::find(json, key);
        if (!value) return std::nullopt;
        strictjson::requireObject(*value, key);
        try {
            return value->template get<Registration>();
        } catch (const nlohmann::json::exception&) {
            strictjson::fail(key, "is not a registration");
        }
    }
};

}  // namespace tessarine
