/*
 * Covers the conversion of a probe record to a geometry and the JSON round trip, including inputs
 * that parsing must reject.
 */
#include <gtest/gtest.h>

#include "sector/tvc_sector_geometry.h"

namespace tessarine {
namespace {

TEST(TVCSectorGeometry, FromProbeInfoAndJSON) {
    TVMTVCProbeInfo info{};
    info.size = 1ull << 40;
    info.offset = 131072;
    info.sectorSize = 512;
    info.algorithm = 17;
    info.mode = TVCSectorGeometry::kModeXTS;
    info.hash = 3;
    info.layoutFlag = 0xFF;
    // Any nonzero value must become true, not just 1. The layoutFlag set above has no key among
    // the seven in the JSON.
    info.busyMarkAvailable = 7;
    TVCSectorGeometry geometry = TVCSectorGeometry::fromProbeInfo(info);
    EXPECT_EQ(geometry.size, 1ull << 40);
    EXPECT_EQ(geometry.mode, 0xBC000004u);
    EXPECT_TRUE(geometry.busyMarkAvailable);

    nlohmann::json json = geometry;
    EXPECT_EQ(json.size(), 7u);
    for (const char* key : {"size", "offset", "sectorSize", "algorithm", "mode", "hash", "busyMarkAvailable"})
        EXPECT_TRUE(json.contains(key)) << key;
    EXPECT_EQ(nlohmann::json::parse(json.dump()).get<TVCSectorGeometry>(), geometry);

    // Each rejected case changes one thing in a copy of the valid JSON, so that change alone
    // causes the throw.
    nlohmann::json missing = json;
    missing.erase("busyMarkAvailable");
    EXPECT_ANY_THROW(missing.get<TVCSectorGeometry>());
    nlohmann::json negative = json;
    negative["sectorSize"] = -512;
    EXPECT_ANY_THROW(negative.get<TVCSectorGeometry>());
    nlohmann::json tooLarge = json;
    // This is one past the largest value of a uint32_t.
    tooLarge["mode"] = 1ull << 32;
    EXPECT_ANY_THROW(tooLarge.get<TVCSectorGeometry>());
    nlohmann::json wrongType = json;
    wrongType["busyMarkAvailable"] = 1;
    EXPECT_ANY_THROW(wrongType.get<TVCSectorGeometry>());
}

}  // namespace
}  // namespace tessarine
