#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine {

// An opened container's decrypted volume, as mount records keep it.
struct TVCSectorGeometry {
    static constexpr uint32_t kModeLRW = 0xBC000001;
    static constexpr uint32_t kModeCBC = 0xBC000002;
    static constexpr uint32_t kModeXTS = 0xBC000004;

    uint64_t size = 0;
    uint64_t offset = 0;
    uint32_t sectorSize = 0;
    uint32_t algorithm = 0;
    uint32_t mode = 0;
    uint32_t hash = 0;
    bool busyMarkAvailable = false;

    static TVCSectorGeometry fromProbeInfo(const TVMTVCProbeInfo& info);

    // The cipher and mode as the user sees them, such as a cipher name and
    // " XTS". Throws the engine's refusal as a POSIX PlatformError.
    std::string encryptionDescription() const;

    friend bool operator==(const TVCSectorGeometry&, const TVCSectorGeometry&) = default;
};

// JSON object with exactly the seven field names as keys; decoding needs all
// seven and refuses values out of their range.
void to_json(nlohmann::json& json, const TVCSectorGeometry& geometry);
void from_json(const nlohmann::json& json, TVCSectorGeometry& geometry);

}  // namespace tessarine
