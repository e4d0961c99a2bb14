/*
 * Mounts a filled storage of each kind through the reader build, tries to change it through
 * ordinary system calls, and compares the storage file's bytes from before and after.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "tests/engine/session/session_fixture.h"
#include "tests/fsextension/mounted_storage.h"

namespace fsextension_test {
namespace {

// Reads in binary mode into one string, so embedded zero bytes count in comparisons.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ReaderMount : public ::testing::TestWithParam<session_test::Kind> {};

// Asked for a writable mount, the reader build still serves the storage
// read-only: every change answers EROFS and the file stays byte-identical.
TEST_P(ReaderMount, EveryChangeIsRefusedAndTheStorageStaysByteIdentical) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    session_test::FilledStorage storage(GetParam());
    // Taken before the mount, so that a write made by mounting alone would show as well.
    std::string before = fileBytes(storage.path());
    MountedStorage mount(storage.path(), false);
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    const std::string& m = mount.mountPoint();
    auto expected = session_test::pattern(session_test::kFileBytes);
    // Proves that the mount really serves the contents; otherwise the refusals below would say
    // little.
    EXPECT_EQ(fileBytes(m + "/docs/a.bin"), std::string(expected.begin(), expected.end()));
    EXPECT_FALSE(std::filesystem::exists(m + "/.metadata_never_index"));
    // Each entry returns the plain result of its system call, -1 on failure, and names an existing
    // file or folder where the call needs one, so that ENOENT does not come first.
    std::function<int()> changes[] = {
        [&] { return ::mkdir((m + "/d").c_str(), 0755); },
        [&] { return ::open((m + "/n").c_str(), O_CREAT | O_WRONLY, 0644); },
        [&] { return ::open((m + "/docs/a.bin").c_str(), O_WRONLY); },
        [&] { return ::truncate((m + "/docs/a.bin").c_str(), 0); },
        [&] { return ::rename((m + "/empty.txt").c_str(), (m + "/e").c_str()); },
        [&] { return ::unlink((m + "/empty.txt").c_str()); },
        [&] { return ::rmdir((m + "/docs").c_str()); },
        [&] { return ::utimensat(AT_FDCWD, (m + "/empty.txt").c_str(), nullptr, 0); },
    };
    int index = 0;
    for (auto& change : changes) {
        // Cleared so that an errno left by the previous call cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(change(), -1) << index;
        EXPECT_EQ(errno, EROFS) << index;
        ++index;
    }
    // Unmounted before the comparison, so that anything written back on the way out would be seen.
    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_EQ(fileBytes(storage.path()), before);
}

// Runs the same test once for each storage kind.
INSTANTIATE_TEST_SUITE_P(Storages, ReaderMount,
                         ::testing::Values(session_test::Kind::archive, session_test::Kind::fat,
                                           session_test::Kind::exfat, session_test::Kind::ntfs));

}  // namespace
}  // namespace fsextension_test
