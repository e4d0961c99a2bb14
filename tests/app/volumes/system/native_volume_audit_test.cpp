#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "app/volumes/system/native_volume_audit.h"
#include "base/errors/platform_error.h"
#include "tests/app/volumes/system/system_test_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/native_audit_oracle.h"

namespace tessarine {
namespace {

int auditCode(const std::string& point, const std::string& node, bool readOnly) {
    try {
        testing::offMainThread([&] { auditMountedNativeVolume(point, node, readOnly); });
    } catch (const PlatformError& error) {
        return error.errorCode();
    }
    return 0;
}

TEST(NativeVolumeAudit, ReadOnlyExt4LoopMountAgainstAPythonOracle) {
    if (std::string reason = testing::LoopMount::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (!testing::programExists("python3")) GTEST_SKIP() << "needs python3";
    testing::LoopMount loop;
    ASSERT_TRUE(loop.ready());
    const std::string& point = loop.mountPoint();
    std::mt19937 random(7);
    auto write = [&](const std::string& name, size_t bytes) {
        std::string data(bytes, '\0');
        for (char& c : data) c = char(random());
        std::ofstream(point + "/" + name, std::ios::binary) << data;
    };
    // More than 64 entries; the sample ends after 8 files; a file larger than
    // one read; a name whose place changes under NFC ("A" + U+0308 is "Ä",
    // between "lost+found" and the "Å…" files).
    write("b-large", 70000);
    write("A\xcc\x88-decomposed", 10);
    write("\xc3\x84-composed", 11);
    write("empty", 0);
    ::mkdir((point + "/a-folder").c_str(), 0755);
    ::symlink("b-large", (point + "/a-link").c_str());
    for (int i = 0; i < 70; ++i) write("\xc3\x85" + std::to_string(100 + i), size_t(i));
    ASSERT_EQ(::mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);

    std::string expected;
    ASSERT_EQ(testing::runProgram({"python3", "-c", testing::kNativeAuditOracle, point, "ext4", loop.device(), "true"},
                                  &expected),
              0);
    std::string line;
    testing::offMainThread([&] { line = auditMountedNativeVolume(point, loop.device(), true); });
    EXPECT_EQ(line, expected);
    EXPECT_NE(line.find("rootEntries=77 sampledFiles=8 "), std::string::npos) << line;
    EXPECT_NE(line.find("\"readBytes\":\"65536\""), std::string::npos) << line;
    EXPECT_NE(line.find("A\xcc\x88-decomposed"), std::string::npos) << line;

    // Off the main actor and back, the same line.
    testing::Outcome<std::string> awaited = testing::await(auditNativeVolume(point, loop.device(), true));
    ASSERT_FALSE(awaited.error);
    EXPECT_EQ(awaited.value, expected);

    // Another node, mode or point than the mount's; a path that is no mount.
    EXPECT_EQ(auditCode(point, "/dev/loop999", true), ESTALE);
    EXPECT_EQ(auditCode(point, loop.device(), false), ESTALE);
    EXPECT_EQ(auditCode(point + "/a-folder", loop.device(), true), ESTALE);
    EXPECT_EQ(auditCode(point + "/missing", loop.device(), true), EIO);
}

}  // namespace
}  // namespace tessarine
