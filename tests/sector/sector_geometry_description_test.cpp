/*
 * Checks the text a geometry gives for its cipher and mode against the name CipherCrtLib reports,
 * then two refusals: an unknown mode and a call on the main thread.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/errors/platform_error.h"
#include "engine/crypto/container/cipher_base.h"
#include "sector/tvc_sector_geometry.h"
#include "tests/support/interface_support.h"

namespace {

using tessarine::testing::ScopedMainThread;

std::string cipherName(uint32_t id) {
    CipherCrtLib library;
    CipherAlgorithmInfo info{};
    if (library.getAlgorithmInfo(id, &info, nullptr) != 0) return {};
    // Bounded by the array, so a name that fills it without a final zero is still read correctly.
    return std::string(info.name, strnlen(info.name, sizeof info.name));
}

TEST(SectorGeometry, DescribesItsEncryption) {
    tessarine::TVCSectorGeometry geometry;
    geometry.algorithm = 0xF0;
    geometry.mode = kSectorModeXts;
    EXPECT_EQ(geometry.encryptionDescription(), cipherName(0xF0) + " XTS");
    geometry.mode = kSectorModeCbc + 1;
    try {
        (void)geometry.encryptionDescription();
        ADD_FAILURE() << "an unknown mode was described";
    } catch (const tessarine::PlatformError& error) {
        EXPECT_EQ(error.errorDomain(), tessarine::kPOSIXErrorDomain);
        EXPECT_EQ(error.errorCode(), ENOTSUP);
    }
    // A valid mode again, so that the error below can come from the thread alone.
    geometry.mode = kSectorModeXts;
    ScopedMainThread mainThread;
    EXPECT_THROW(
        {
            try {
                (void)geometry.encryptionDescription();
            } catch (const tessarine::PlatformError& error) {
                EXPECT_EQ(error.errorCode(), EDEADLK);
                // Rethrown so that EXPECT_THROW still sees the exception after the code is
                // checked.
                throw;
            }
        },
        tessarine::PlatformError);
}

}  // namespace
