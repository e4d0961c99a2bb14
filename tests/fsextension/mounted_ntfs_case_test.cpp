/*
 * Checks that a mounted NTFS volume tells names apart by letter case and still finds a name whose
 * case matches no stored spelling. An image is formatted and filled by the system's NTFS tools,
 * copied sector by sector into a container and mounted read-only from there. The test skips
 * without root, FUSE or those tools.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>

#include "tests/fsextension/mounted_storage.h"
#include "tests/support/plaintext_container.h"

namespace fsextension_test {
namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run(const std::string& command) { return system(command.c_str()); }

// An NTFS image made by mkntfs and filled through ntfs-3g, which keeps names
// that differ only in letter case apart, wrapped in a container.
TEST(MountedNtfsCase, NamesDifferingInCaseAndCaseInsensitiveLookups) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (access("/usr/sbin/mkntfs", X_OK) != 0 || access("/usr/bin/ntfs-3g", X_OK) != 0)
        GTEST_SKIP() << "needs mkntfs and ntfs-3g";
    char pattern[] = "/tmp/tessarine-ntfscase-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    std::string dir = pattern;
    std::string containerPath = dir + "/c.tvc", image = dir + "/ntfs.img", mnt = dir + "/ntfs";
    const uint64_t bytes = 16ull << 20;
    uint64_t dataSize;
    {
        // This zero-filled container is built just to learn how many data bytes fit; the real one
        // takes its path later.
        tessarine::testing::PlaintextContainer probe(containerPath, bytes, "pw",
                                                     [](uint64_t, uint8_t* p, uint64_t n) { memset(p, 0, n * 512); });
        dataSize = probe.dataSize();
    }
    std::ofstream(image).close();
    // The image gets exactly the data size, so the fill below finds 512 bytes for each sector it
    // asks for.
    ASSERT_EQ(truncate(image.c_str(), off_t(dataSize)), 0);
    ASSERT_EQ(run("mkntfs -q -F -f " + image + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    ASSERT_EQ(run("ntfs-3g " + image + " " + mnt), 0);
    int filled = run("cd " + mnt + " && printf lower > Readme && printf upper > README && mkdir dir && " +
                     "printf text > ReadMe.txt");
    // Unmounting comes before the check of `filled`, so a failed command doesn't leave the image
    // mounted.
    run("umount " + mnt);
    ASSERT_EQ(filled, 0);
    int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        tessarine::testing::PlaintextContainer container(
            containerPath, bytes, "pw", [fd](uint64_t first, uint8_t* p, uint64_t n) {
                ASSERT_EQ(pread(fd, p, n * 512, off_t(first * 512)), ssize_t(n * 512));
            });
        // The fill callback reads this descriptor, so it has to be done by the time the
        // constructor returns.
        close(fd);
        MountedStorage mount(containerPath, true);
        ASSERT_TRUE(mount.mounted()) << mount.readyLine();
        const std::string& m = mount.mountPoint();
        EXPECT_EQ(readAll(m + "/Readme"), "lower");
        EXPECT_EQ(readAll(m + "/README"), "upper");
        // Stored as ReadMe.txt, so this lookup succeeds only by ignoring case.
        EXPECT_EQ(readAll(m + "/README.TXT"), "text");
        EXPECT_EQ(run("cd " + m + "/DIR && cd ../dir"), 0);
        // The count of whole-line matches must be 2, one for each spelling.
        EXPECT_EQ(run("ls " + m + " | grep -cx -e Readme -e README | grep -qx 2"), 0);
        EXPECT_EQ(mount.unmount(), 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace fsextension_test
