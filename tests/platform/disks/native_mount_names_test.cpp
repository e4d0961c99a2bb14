// Directory names for the volumes of one image.

#include "platform/disks/native_mount_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/errors/platform_error.h"

namespace {

namespace names = tessarine::TVCNativeMountNames;

int refusalOf(const std::string& base) {
    try {
        names::components(base);
    } catch (const tessarine::PlatformError& error) {
        return error.errorCode();
    }
    return 0;
}

TEST(NativeMountNames, NumberedNamesStopBeforeTheFirstThatIsTooLong) {
    const auto data = names::components("Data");
    ASSERT_EQ(data.size(), 32u);
    EXPECT_EQ(data[0], "Data");
    EXPECT_EQ(data[1], "Data (2)");
    EXPECT_EQ(data[31], "Data (32)");

    // 251 + " (10)" is 256 bytes, 251 + " (9)" 255; 252 + " (2)" is 256.
    struct Case {
        size_t baseBytes;
        size_t count;
    };
    for (const Case& c : {Case{250, 32}, Case{251, 9}, Case{252, 1}, Case{255, 1}}) {
        SCOPED_TRACE(c.baseBytes);
        const auto list = names::components(std::string(c.baseBytes, 'n'));
        ASSERT_EQ(list.size(), c.count);
        for (const auto& name : list) EXPECT_LE(name.size(), 255u);
    }
    // Bytes, not characters: 126 two-byte letters leave room for no number.
    std::string wide;
    for (int i = 0; i < 126; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(names::components(wide).size(), 1u);
}

TEST(NativeMountNames, UnusableBasesAreRefused) {
    struct Case {
        std::string base;
        int code;
    };
    for (const Case& c : {Case{"", EINVAL}, Case{".", EINVAL}, Case{"..", EINVAL}, Case{"a/b", EINVAL},
                          Case{std::string("a\0b", 3), EINVAL}, Case{std::string(256, 'x'), ENAMETOOLONG},
                          Case{std::string(300, 'x'), ENAMETOOLONG}}) {
        SCOPED_TRACE(c.base.size());
        EXPECT_EQ(refusalOf(c.base), c.code);
    }
}

}  // namespace
