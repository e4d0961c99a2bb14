/*
 * Compares what the registry reports about processes, the current boot and loop devices with
 * independent sources: ps, a forked child, the kernel's boot_id and sysfs. Errors are checked as
 * numbers through posixCodeOf, which gives -1 when the call under test throws nothing.
 * AsMainThread objects are created late in a test, because identity and boot reads made after them
 * are expected to fail with EDEADLK. The last test needs no system state and settles when two
 * records count as equal.
 */
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/disks/boot_session.h"
#include "registry/canonical_text.h"
#include "registry/hand_over_records.h"
#include "registry/sector_probe_registry.h"
#include "tests/registry/registry_test_support.h"

namespace tessarine {
namespace {

using namespace registrytest;

// The start time that ps(1) prints, as Unix seconds in this zone's local time.
time_t psStartTime(pid_t pid) {
    // ps prints in UTC here and timegm reads the fields back as UTC, so the machine's zone cannot
    // shift the result. LC_ALL=C gives the English day and month names that strptime expects.
    // Failure returns 0, which the caller must test for.
    int status = 0;
    const std::string text =
        runProgram({"env", "LC_ALL=C", "TZ=UTC", "ps", "-o", "lstart=", "-p", std::to_string(pid)}, &status);
    if (status != 0) return 0;
    std::tm parts{};
    if (!strptime(text.c_str(), " %a %b %d %H:%M:%S %Y", &parts)) return 0;
    return timegm(&parts);
}

TEST(WorkerIdentity, ForThisProcessMatchesPsAndTheBoot) {
    const auto identity = SectorProbeWorkerIdentity::forProcess(getpid());
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->processID, getpid());
    EXPECT_EQ(identity->owner, getuid());
    EXPECT_EQ(identity->bootSessionUUID, SectorProbeRegistry::currentBootSessionUUID());
    EXPECT_LT(identity->startedMicroseconds, 1'000'000u);
    EXPECT_EQ(posixCodeOf([&] { identity->validate(); }), -1);
    const time_t ps = psStartTime(getpid());
    ASSERT_NE(ps, 0) << "ps -o lstart= gave no time";
    // ps prints whole seconds while the identity carries microseconds, so a start at 100.9 shown
    // as 100 differs by 0.9 and still passes.
    const double started = double(identity->startedSeconds) + double(identity->startedMicroseconds) / 1e6;
    EXPECT_LE(std::abs(started - double(ps)), 1.0) << started << " against " << ps;
    // The same process read again is the same identity.
    EXPECT_TRUE(SectorProbeWorkerIdentity::forProcess(getpid()) == identity);
}

// The identity a claim keeps is the one /proc gives, and a forked child,
// which has its own process id and start, never answers its parent's.
TEST(WorkerIdentity, CurrentProcessIsReadOncePerProcess) {
    const auto parent = SectorProbeWorkerIdentity::forCurrentProcess();
    EXPECT_TRUE(SectorProbeWorkerIdentity::forProcess(getpid()) == parent);
    EXPECT_TRUE(SectorProbeWorkerIdentity::forCurrentProcess() == parent);

    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 'x' survives if an identity read throws and 'n' means the identities disagreed. The pipe
        // is needed because a gtest failure recorded in the child's copy of memory would not reach
        // the parent.
        char verdict = 'x';
        try {
            const auto own = SectorProbeWorkerIdentity::forCurrentProcess();
            const auto fromProc = SectorProbeWorkerIdentity::forProcess(getpid());
            verdict = own.processID == getpid() && fromProc && *fromProc == own && !(own == parent) ? 'y' : 'n';
        } catch (...) {
        }
        (void)!write(answer[1], &verdict, 1);
        // _exit keeps the child from running the remaining tests, the exit handlers or a second
        // flush of copied stdio buffers.
        _exit(0);
    }
    // The parent's write end must be closed before the read, or a child that died without writing
    // would leave the read waiting forever.
    close(answer[1]);
    char verdict = 0;
    EXPECT_EQ(read(answer[0], &verdict, 1), 1);
    close(answer[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(verdict, 'y');

    AsMainThread main;
    EXPECT_EQ(posixCodeOf([] { SectorProbeWorkerIdentity::forCurrentProcess(); }), EDEADLK);
}

TEST(WorkerIdentity, GoneProcessesInvalidIdsAndTheMainThread) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    // Reaping comes first: an exited child that has not been waited for is a zombie and keeps its
    // /proc entry.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(SectorProbeWorkerIdentity::forProcess(child).has_value());

    // An id that cannot name a single process is an error, while a plausible id with no process
    // behind it is an empty result.
    EXPECT_EQ(posixCodeOf([] { SectorProbeWorkerIdentity::forProcess(0); }), EINVAL);
    EXPECT_EQ(posixCodeOf([] { SectorProbeWorkerIdentity::forProcess(-7); }), EINVAL);

    AsMainThread main;
    EXPECT_EQ(posixCodeOf([] { SectorProbeWorkerIdentity::forProcess(getpid()); }), EDEADLK);
    EXPECT_EQ(posixCodeOf([] { SectorProbeRegistry::currentBootSessionUUID(); }), EDEADLK);
}

TEST(BootSession, IsTheKernelsBootIdUpperCased) {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string kernel;
    ASSERT_TRUE(std::getline(file, kernel));
    for (char& c : kernel) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(SectorProbeRegistry::currentBootSessionUUID().text(), kernel);

    ScratchFolder folder;
    // A good file is 36 characters of UUID plus a newline, 37 bytes. The bad rows lack the newline
    // (36), have a digit too many (38), hold a non-hex letter at the right length, or are empty.
    const struct {
        const char* contents;
        size_t length;
        int expected;
    } cases[] = {
        {"0f1e2d3c-4b5a-4968-8776-655443322110\n", 37, -1},
        {"0f1e2d3c-4b5a-4968-8776-655443322110", 36, ESTALE},
        {"0f1e2d3c-4b5a-4968-8776-6554433221100\n", 38, ESTALE},
        {"0f1e2d3c-4b5a-4968-8776-65544332211x\n", 37, ESTALE},
        {"", 0, ESTALE},
    };
    for (const auto& c : cases) {
        const std::string path = folder.write("boot_id", std::string_view(c.contents, c.length));
        EXPECT_EQ(posixCodeOf([&] { SectorProbeRegistry::currentBootSessionUUID(path.c_str()); }), c.expected)
            << c.contents;
    }
    const std::string full = folder.write("full", std::string(128, 'a'));
    EXPECT_EQ(posixCodeOf([&] { SectorProbeRegistry::currentBootSessionUUID(full.c_str()); }), ESTALE);
    const std::string missing = folder.path() + "/missing";
    EXPECT_EQ(posixCodeOf([&] { SectorProbeRegistry::currentBootSessionUUID(missing.c_str()); }), ENOENT);
    const std::string lower = folder.write("lower", "0f1e2d3c-4b5a-4968-8776-655443322110\n");
    EXPECT_EQ(readBootID(lower.c_str()), "0F1E2D3C-4B5A-4968-8776-655443322110");
}

TEST(BlockDevices, NamesAreLoopDisksAndMatchSysfs) {
    // The long name here and the long one in the bad list differ by a single zero, which fixes the
    // length limit.
    for (const char* good : {"loop0", "loop7", "loop12345", "loop0000000000000000000000000001"})
        EXPECT_TRUE(SectorProbeRegistry::isValidBSDName(good)) << good;
    for (const char* bad : {"loop", "loop0p1", "loop-1", "disk2", "disk2s1", "sda", "Loop0", " loop0", "loop0 ",
                            "loop00000000000000000000000000001", "loop1/../sda", ""})
        EXPECT_FALSE(SectorProbeRegistry::isValidBSDName(bad)) << bad;

    // Joined unchecked to /sys/class/block, the second name would lead back to a real loop0 where
    // one exists.
    EXPECT_FALSE(SectorProbeRegistry::bsdNameMatching("loop999999").has_value());
    EXPECT_FALSE(SectorProbeRegistry::bsdNameMatching("../block/loop0").has_value());
    // The system's own entries, where it has loop devices.
    if (!std::filesystem::exists("/sys/class/block/loop0")) GTEST_SKIP() << "no loop0 in /sys/class/block";
    const auto loop0 = SectorProbeRegistry::bsdNameMatching("loop0");
    ASSERT_TRUE(loop0.has_value());
    EXPECT_TRUE(loop0->wholeDisk);
    EXPECT_EQ(major(loop0->device), 7u);
}

TEST(RecordEquality, StringsCompareUnderCanonicalEquivalence) {
    const std::string decomposed = "Cafe\xCC\x81";  // "e" + U+0301
    const std::string composed = "Caf\xC3\xA9";     // U+00E9
    EXPECT_TRUE(canonicallyEquivalent(decomposed, composed));
    EXPECT_FALSE(canonicallyEquivalent("Cafe", composed));
    // A lone lead byte must not match the character it begins, yet identical invalid bytes are
    // equal.
    EXPECT_FALSE(canonicallyEquivalent("\xC3", "\xC3\xA9"));
    EXPECT_TRUE(canonicallyEquivalent("\xFF", "\xFF"));

    SectorProbeRegistration a = sampleRegistration(), b = a;
    a.nativeMountBaseName = decomposed;
    b.nativeMountBaseName = composed;
    EXPECT_TRUE(a == b);
    b.nativeMountBaseName.reset();
    EXPECT_FALSE(a == b);
    b.nativeMountBaseName = "Cafe";
    EXPECT_FALSE(a == b);

    EXPECT_TRUE((ContainerRegistration{decomposed, "", std::nullopt, std::nullopt} ==
                 ContainerRegistration{composed, "", std::nullopt, std::nullopt}));
    SectorProbeBlockBinding first{1, {"loop1", 5, Uuid()}, a}, second = first;
    second.registration.nativeMountBaseName = composed;
    EXPECT_TRUE(first == second);
    // Dates get no such leeway: a microsecond is enough to make the bindings differ.
    second.registration.createdAt = second.registration.createdAt.adding(1e-6);
    EXPECT_FALSE(first == second);
}

}  // namespace
}  // namespace tessarine
