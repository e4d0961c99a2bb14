#pragma once

// The JSON records through which the application hands an opened container to
// the file-system extension, and the extension reports back. Each record
// encodes to compact JSON (keys in the order below, absent optionals left
// out) and decodes strictly; decode throws RecordDecodingError. Equality
// compares every field, strings under canonical equivalence.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/record_decoding_error.h"
#include "base/values/uuid.h"
#include "registry/reference_date.h"

namespace tessarine {

struct SectorProbeSourceIdentity;

// One opened container handed to the extension for one mount request.
struct SectorProbeRegistration {
    int64_t version = 0;
    Uuid requestID;
    Uuid identifier;
    uint32_t owner = 0;
    uint64_t sourceDevice = 0;
    uint64_t sourceInode = 0;
    uint64_t sourceLength = 0;
    std::vector<uint8_t> headerDigest;
    std::vector<uint8_t> geometry;
    uint64_t logicalSize = 0;
    bool readOnly = false;
    ReferenceDate createdAt;
    ReferenceDate expiresAt;
    std::optional<std::string> nativeMountBaseName;
    std::optional<std::string> ownedBusyMark;

    // Throws POSIX EINVAL for a malformed name or mark, ESTALE for a record
    // that is stale, inconsistent or not the given user's. Answers the
    // lifetime in seconds (above 0, at most 300).
    double validate(ReferenceDate now, uint32_t userID, bool requireUnexpired) const;

    // "path:" key of the file it describes.
    std::string sourceKey() const;
    // Validates it unexpired for this user now, then throws ESTALE unless it
    // describes exactly that file (key, length and header digest).
    void verifySource(const SectorProbeSourceIdentity& source) const;

    std::string encode() const;
    static SectorProbeRegistration decode(std::string_view json);
    friend bool operator==(const SectorProbeRegistration&, const SectorProbeRegistration&);
};

// A block device: its kernel name, an identifier of the device taken in one
// boot, and that boot.
struct SectorProbeBlockIdentity {
    std::string bsdName;
    uint64_t registryEntryID = 0;
    Uuid bootSessionUUID;

    // The whole disk of that name as it is now; its disk sequence number
    // stands for the entry ID. Throws POSIX EDEADLK on the main thread, EINVAL
    // for a name that is no whole disk, ENOENT for no such device, ESTALE when
    // the device cannot be told apart, and the errors of the boot identifier.
    static SectorProbeBlockIdentity forDevice(std::string_view bsdName);
    // "block:<boot UUID>:<entry ID>".
    std::string blockKey() const;

    std::string encode() const;
    static SectorProbeBlockIdentity decode(std::string_view json);
    friend bool operator==(const SectorProbeBlockIdentity&, const SectorProbeBlockIdentity&);
};

// Ties a block device to a registration.
struct SectorProbeBlockBinding {
    int64_t version = 1;
    SectorProbeBlockIdentity identity;
    SectorProbeRegistration registration;

    // Against the current time and the calling process's user.
    void validate(bool requireUnexpired) const;

    std::string encode() const;
    static SectorProbeBlockBinding decode(std::string_view json);
    friend bool operator==(const SectorProbeBlockBinding&, const SectorProbeBlockBinding&) = default;
};

// One running process, told apart from a later one with the same id by its
// start time and boot.
struct SectorProbeWorkerIdentity {
    int32_t processID = 0;
    uint32_t owner = 0;
    Uuid bootSessionUUID;
    uint64_t startedSeconds = 0;
    uint64_t startedMicroseconds = 0;

    // The live process's identity from /proc, or none when it is gone. Throws
    // EDEADLK on the main thread, EINVAL for an id below 1, ESTALE for an
    // identity that cannot be right, and the system's POSIX errors.
    static std::optional<SectorProbeWorkerIdentity> forProcess(int32_t processID);
    // This process's identity: its start and boot are read from /proc once
    // per process id (a forked child reads its own), the owner is the real
    // user id of the moment. Throws as forProcess.
    static SectorProbeWorkerIdentity forCurrentProcess();
    void validate() const;

    std::string encode() const;
    static SectorProbeWorkerIdentity decode(std::string_view json);
    friend bool operator==(const SectorProbeWorkerIdentity&, const SectorProbeWorkerIdentity&) = default;
};

// Written by the extension when its worker claims a registration.
struct SectorProbeWorkerReceipt {
    int64_t version = 0;
    SectorProbeRegistration registration;
    SectorProbeWorkerIdentity worker;
    std::optional<Uuid> claimID;

    // Checks the receipt against the registration it claims to be for.
    void validate(const SectorProbeRegistration& expected) const;

    std::string encode() const;
    // encode() for a caller that has registration.encode() at hand already.
    std::string encodeWith(std::string_view encodedRegistration) const;
    static SectorProbeWorkerReceipt decode(std::string_view json);
    friend bool operator==(const SectorProbeWorkerReceipt&, const SectorProbeWorkerReceipt&) = default;
};

// A failed sector write under a claim.
struct SectorProbeWriteFailure {
    SectorProbeWorkerReceipt worker;  // the whole receipt, under the key "worker"
    int32_t code = 0;

    std::string encode() const;
    static SectorProbeWriteFailure decode(std::string_view json);
    friend bool operator==(const SectorProbeWriteFailure&, const SectorProbeWriteFailure&) = default;
};

namespace SectorProbeRegistry {

// Lets the extension open the container file itself, read-only.
struct ReaderOrigin {
    SectorProbeRegistration record;
    std::vector<uint8_t> capability;

    std::string encode() const;
    static ReaderOrigin decode(std::string_view json);
    friend bool operator==(const ReaderOrigin&, const ReaderOrigin&) = default;
};

}  // namespace SectorProbeRegistry

// A container that the extension opens with a storage session of its own.
struct ContainerRegistration {
    std::string name;
    std::string password;
    std::optional<std::string> credentialToken;
    std::optional<int64_t> credentialVersion;

    std::string encode() const;
    static ContainerRegistration decode(std::string_view json);
    friend bool operator==(const ContainerRegistration&, const ContainerRegistration&);
};

// The records as JSON values, for records that nest them. Defined for
// nlohmann::json and nlohmann::ordered_json.
#define TESSARINE_RECORD_JSON(Record)          \
    template <class Json>                      \
    void to_json(Json& json, const Record& r); \
    template <class Json>                      \
    void from_json(const Json& json, Record& r);
TESSARINE_RECORD_JSON(SectorProbeRegistration)
TESSARINE_RECORD_JSON(SectorProbeBlockIdentity)
TESSARINE_RECORD_JSON(SectorProbeBlockBinding)
TESSARINE_RECORD_JSON(SectorProbeWorkerIdentity)
TESSARINE_RECORD_JSON(SectorProbeWorkerReceipt)
TESSARINE_RECORD_JSON(SectorProbeWriteFailure)
TESSARINE_RECORD_JSON(ContainerRegistration)
namespace SectorProbeRegistry {
TESSARINE_RECORD_JSON(ReaderOrigin)
}
#undef TESSARINE_RECORD_JSON

}  // namespace tessarine
