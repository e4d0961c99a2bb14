/*
 * Copies the engine's probe result into a plain record, asks the engine for its readable cipher
 * name, and converts the record to and from JSON. Encoding writes the numbers as they are, while
 * decoding checks each one's sign and range before the target is touched.
 */
#include "sector/tvc_sector_geometry.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/errors/platform_error.h"
#include "engine/interface/values/utf8_repair.h"

namespace tessarine {
namespace {

// A missing key makes at() throw, so no field silently falls back to its default.
template <class T>
T unsignedField(const nlohmann::json& json, const char* key) {
    const nlohmann::json& value = json.at(key);
    // JSON built in code may hold 512 as a signed integer, so non-negative signed values are
    // accepted too; -1, 512.0 and "512" are refused.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0))
        throw std::invalid_argument(std::string("geometry field ") + key + " is not an unsigned integer");
    auto number = value.get<uint64_t>();
    // For a uint32_t field 4294967295 passes and 4294967296 throws, instead of wrapping to 0 in
    // the cast.
    if (number > std::numeric_limits<T>::max())
        throw std::out_of_range(std::string("geometry field ") + key + " is out of range");
    return static_cast<T>(number);
}

}  // namespace

TVCSectorGeometry TVCSectorGeometry::fromProbeInfo(const TVMTVCProbeInfo& info) {
    return {info.size, info.offset, info.sectorSize, info.algorithm, info.mode, info.hash, info.busyMarkAvailable != 0};
}

std::string TVCSectorGeometry::encryptionDescription() const {
    char text[64] = {};
    const int32_t result = tvm_tvc_profile_name(static_cast<int32_t>(algorithm), mode, text, sizeof text);
    // A non-zero result is used directly as the POSIX code.
    if (result != 0) throw PlatformError::posix(result);
    // The length is bounded by the buffer, so a name filling all 64 bytes without a terminator is
    // not read past its end.
    return repairUtf8(std::string_view(text, strnlen(text, sizeof text)));
}

void to_json(nlohmann::json& json, const TVCSectorGeometry& geometry) {
    json = nlohmann::json{{"size", geometry.size},
                          {"offset", geometry.offset},
                          {"sectorSize", geometry.sectorSize},
                          {"algorithm", geometry.algorithm},
                          {"mode", geometry.mode},
                          {"hash", geometry.hash},
                          {"busyMarkAvailable", geometry.busyMarkAvailable}};
}

void from_json(const nlohmann::json& json, TVCSectorGeometry& geometry) {
    // Decodes into a local first, so a throw on any field leaves the caller's geometry unchanged.
    TVCSectorGeometry decoded;
    decoded.size = unsignedField<uint64_t>(json, "size");
    decoded.offset = unsignedField<uint64_t>(json, "offset");
    decoded.sectorSize = unsignedField<uint32_t>(json, "sectorSize");
    decoded.algorithm = unsignedField<uint32_t>(json, "algorithm");
    decoded.mode = unsignedField<uint32_t>(json, "mode");
    decoded.hash = unsignedField<uint32_t>(json, "hash");
    decoded.busyMarkAvailable = json.at("busyMarkAvailable").get<bool>();
    geometry = decoded;
}

}  // namespace tessarine
