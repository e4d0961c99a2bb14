/*
 * Runs one parameterized test per storage format: it builds a source tree with victim entries,
 * packs it into an image or an archive, damages that and mounts it through a spawned host. Digests
 * taken from the source tree, not from the mount, decide what has to come back intact. A bounded
 * walk collects listings, numbers and loops, then a second bounded run reads the files. The walk's
 * result is kept until after the reads, because a damaged folder may be judged by the loop it
 * showed. Eject, leftover processes, loop devices and the host's log are checked last, since they
 * need the mount to be gone.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/fsextension/reader/damaged_storages.h"
#include "tests/fsextension/reader/spawned_host.h"
#include "tests/fsextension/reader/tree_walk.h"
#include "tests/fsextension/reader/wrapped_images.h"

namespace fsextension_test {
namespace {

namespace fs = std::filesystem;

// 100 MiB, which is 104,857,600 bytes; the limit is held against the peak of the walk and of the
// reads separately.
constexpr uint64_t kHostResidentLimit = 100ull << 20;

// A sanitizer build's host carries the sanitizer's own resident memory
// (shadow, allocator, a far larger executable) from its start: there the
// bound applies to what it holds beyond its footprint right after mounting.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARINE_ADDRESS_SANITIZER 1  // clang's way of telling it
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer through this predefined macro. Both branches define the same name,
// so the function below has a single condition to test.
#define TESSARINE_ADDRESS_SANITIZER 1
#endif
// Has to be called after the mount is ready and before the walk; called later, memory the walk
// itself made the host use would raise the limit. With a footprint of 300 MiB the limit becomes
// 400 MiB.
uint64_t sanitizerFootprint(const SpawnedHost& mount) {
#if defined(TESSARINE_ADDRESS_SANITIZER)
    return mount.hostResidentBytes();
#else
    (void)mount;
    return 0;
#endif
}

// The two functions run at different times: victims are added to the source tree before it is
// packed, and damage is done to the packed result. An entry in the damaged list is probed for its
// answer, while one in the lost list is dropped from the comparison with everything below it. An
// entry may be in both.
struct DamageCase {
    const char* label;
    std::optional<Image> image;  // none: an archive
    void (*addVictims)(const std::string& tree);
    void (*damage)(const std::string& file);  // the plain image, or the archive
    std::vector<DamagedEntry> damaged;
    std::vector<std::string> lost;  // source entries the damage takes away with it
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the object's
// raw bytes.
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.label; }

// Digest of a file's bytes, or the errno that stopped reading it.
struct ReadOutcome {
    // The 32 raw bytes of a SHA-256, not hex text. It stays empty for a file that was never
    // opened, which cannot equal a real digest.
    std::string digest;
    int error = 0;
};

// When a read fails midway the digest still covers the bytes before the failure, so callers have
// to look at the error as well.
ReadOutcome digestOf(const std::string& path) {
    ReadOutcome outcome;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, errno};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<uint8_t> buffer(128 * 1024);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // Saved at once, because the calls after the loop may change errno.
        if (got < 0) outcome.error = errno;
        if (got <= 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), size_t(got));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    outcome.digest.assign(reinterpret_cast<char*>(digest), length);
    return outcome;
}

// The first errno of lstat, then open, then reading (a folder's listing or a
// file's bytes); 0 when all of them answered.
int firstDamageError(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        DIR* directory = opendir(path.c_str());
        if (!directory) return errno;
        // readdir returns null both at the end of a folder and on failure, and only errno tells
        // them apart, so it is cleared first.
        errno = 0;
        while (readdir(directory)) {
        }
        // Taken before closedir, which may overwrite errno.
        const int error = errno;
        closedir(directory);
        return error;
    }
    return digestOf(path).error;
}

// The added slash keeps siblings apart: "ROOTLINK/INNER.TXT" lies within "ROOTLINK", but
// "ROOTLINK2" does not. Searching backwards from position 0 tests the prefix alone.
bool isWithin(const std::string& path, const std::string& folder) {
    return path == folder || path.rfind(folder + "/", 0) == 0;
}

class DamagedTreeMount : public ::testing::TestWithParam<DamageCase> {};

// A damaged storage still mounts: a walk of the whole tree ends in bounded
// time and memory, every intact entry is listed and reads exact, every
// damaged one answers as its kind of damage allows, and the eject leaves
// nothing behind. The host's resident memory is that of the spawned
// tessarinefs process.
TEST_P(DamagedTreeMount, ServesTheIntactAndRefusesTheDamaged) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    // Every case asks for the full set, so a missing NTFS tool skips the FAT and archive cases
    // too.
    for (const char* tool : {"mkfs.fat", "mcopy", "fsck.fat", "mkfs.exfat", "mount.exfat-fuse", "fsck.exfat", "mkntfs",
                             "ntfs-3g", "ntfscat", "losetup"})
        if (!tessarine::testing::programExists(tool)) GTEST_SKIP() << "needs " << tool;
    const DamageCase& c = GetParam();
    WorkFolder work;
    c.addVictims(work.tree);
    const std::string storage = work.path + (c.image ? "/damaged.tvc" : "/damaged.tva");
    std::unique_ptr<tessarine::testing::PlaintextContainer> wrapped;
    if (c.image) {
        // The damage function is handed in because it works on the plain image, which the helper
        // wraps into the container.
        wrapped = makeWrappedImage(*c.image, work.path, work.tree, storage, c.damage);
        // A fatal assertion inside a helper returns from that helper only, so the test has to ask
        // for it and stop itself.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(wrapped);
    } else {
        makeArchive(work.tree, storage);
        ASSERT_FALSE(HasFatalFailure());
        c.damage(storage);
        ASSERT_FALSE(HasFatalFailure());
    }

    // What must come back intact: every source entry but the damaged ones
    // and what they take with them.
    std::map<std::string, std::optional<std::string>> intact;  // path: a file's digest, none for a folder
    for (auto& entry : fs::recursive_directory_iterator(work.tree)) {
        const std::string path = fs::relative(entry.path(), work.tree).string();
        // A lost entry removes its whole subtree, a damaged one just its own path. For FAT32,
        // "ROOTLINK" and "ROOTLINK/INNER.TXT" both drop out, while "LOOPS/AFTER.TXT" stays
        // although "LOOPS/CHAIN.BIN" beside it is damaged.
        bool spared = std::none_of(c.lost.begin(), c.lost.end(), [&](auto& l) { return isWithin(path, l); });
        for (auto& d : c.damaged) spared = spared && path != d.path;
        if (!spared) continue;
        intact[path] = entry.is_directory() ? std::nullopt : std::optional(digestOf(entry.path()).digest);
    }

    SpawnedHost mount(storage);
    ASSERT_TRUE(mount.mounted()) << mount.readyLine() << mount.hostLog();
    // Remembered now so that the process can be looked for after the eject.
    const pid_t host = mount.host();
    const uint64_t residentLimit = kHostResidentLimit + sanitizerFootprint(mount);
    // Shared by both bounded runs; the reading loops below check it between files so that they can
    // end early.
    std::atomic<bool> stop{false};
    TreeWalk walk;
    const BoundedRun walked =
        runBounded(mount, std::chrono::seconds(20), stop, [&] { walk = walkTree(mount.mountPoint(), stop); });
    EXPECT_TRUE(walked.withinBound) << "the walk was stopped after 20 s";
    EXPECT_LT(walked.peakHostResident, residentLimit) << "host resident memory during the walk";
    // The message is evaluated only when the check fails, so the first element is read only if
    // there is one.
    EXPECT_TRUE(walk.tooDeep.empty()) << "walked past PATH_MAX below " << *walk.tooDeep.begin();

    // Maps each number to the first intact path seen with it, so a second path with the same
    // number fails. Damaged entries stay out, as a folder that leads back to the root may share
    // the root's number.
    std::map<ino_t, std::string> numbers;
    for (auto& [path, digest] : intact) {
        const fs::path p(path);
        const std::string parent = p.parent_path().string();
        // A top-level entry has an empty parent path, which is the key of the root's listing.
        // Indexing a folder that was not walked creates an empty listing, so the check fails
        // instead of crashing.
        EXPECT_EQ(walk.listings[parent].count(p.filename().string()), 1u) << path << " vanished from its listing";
        auto found = walk.entries.find(path);
        if (found == walk.entries.end()) continue;
        EXPECT_EQ(found->second.error, 0) << path << ": " << strerror(found->second.error);
        // A folder has no digest, so a missing digest has to coincide with the walk having seen a
        // folder.
        EXPECT_EQ(found->second.directory, !digest) << path;
        EXPECT_NE(found->second.number, 0u) << path;
        auto [other, fresh] = numbers.emplace(found->second.number, path);
        EXPECT_TRUE(fresh) << path << " has the number of " << other->second;
    }
    for (auto& d : c.damaged)
        if (d.staysListed) {
            const fs::path p(d.path);
            EXPECT_EQ(walk.listings[p.parent_path().string()].count(p.filename().string()), 1u)
                << "damaged " << d.path << " vanished from its listing";
        }

    // Reads, bounded as well: a damaged chain must not hang them.
    std::map<std::string, ReadOutcome> reads;
    std::map<std::string, int> damageErrors;
    const BoundedRun read = runBounded(mount, std::chrono::seconds(120), stop, [&] {
        for (auto& [path, digest] : intact)
            if (digest && !stop) reads[path] = digestOf(mount.mountPoint() + "/" + path);
        // Twice: the log names a damaged record once per mount, not per access.
        for (int round = 0; round < 2; ++round)
            for (auto& d : c.damaged) {
                if (stop) return;
                const int error = firstDamageError(mount.mountPoint() + "/" + d.path);
                // Only the first answer is judged; the second round exists for the check of the
                // log.
                if (round == 0) damageErrors[d.path] = error;
            }
    });
    EXPECT_TRUE(read.withinBound) << "reading the files was stopped after 120 s";
    EXPECT_LT(read.peakHostResident, residentLimit) << "host resident memory during the reads";
    for (auto& [path, digest] : intact) {
        if (!digest) continue;
        EXPECT_EQ(reads[path].error, 0) << path << ": " << strerror(reads[path].error);
        // Compared inside EXPECT_TRUE so that a mismatch does not print raw digest bytes.
        EXPECT_TRUE(reads[path].digest == *digest) << path << " reads other bytes than its source";
    }
    for (auto& d : c.damaged) {
        // Three outcomes are told apart: -1 when the entry was never reached, 0 when it was served
        // without an error, and otherwise the errno.
        const int error = damageErrors.count(d.path) ? damageErrors[d.path] : -1;
        switch (d.expect) {
            case DamageAnswer::eio:
                EXPECT_EQ(error, EIO) << d.path << ": " << (error > 0 ? strerror(error) : "served without an error");
                break;
            case DamageAnswer::eioOrLoop: {
                // The loop may have been noted at the entry itself or anywhere below it.
                const bool loop =
                    std::any_of(walk.loops.begin(), walk.loops.end(), [&](auto& l) { return isWithin(l, d.path); });
                EXPECT_TRUE(error == EIO || loop)
                    << d.path << " neither answers EIO nor shows its loop: " << (error > 0 ? strerror(error) : "");
                break;
            }
            case DamageAnswer::readsWithoutHanging:
                EXPECT_NE(error, -1) << d.path << " was not read";
                break;
        }
    }

    EXPECT_EQ(mount.eject(), 0) << mount.hostLog();
    EXPECT_FALSE(storageMountAt(mount.mountPoint()));
    // Signal 0 sends nothing and only asks whether the process exists. A process that has ended
    // but was not yet reaped still counts as existing.
    EXPECT_NE(kill(host, 0), 0) << "the host outlived its eject";
    // libfuse's auto_unmount helper (fusermount3) sees the host's end on its
    // own and goes a moment later.
    std::vector<pid_t> lingering = processesNaming(mount.mountPoint());
    // At most 1000 waits of 10 ms, so about ten seconds before what remains is reported.
    for (int i = 0; i < 1000 && !lingering.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lingering = processesNaming(mount.mountPoint());
    }
    for (pid_t other : lingering)
        ADD_FAILURE() << "process " << other << " still names the mount point: "
                      << tessarine::testing::processFileText("/proc/" + std::to_string(other) + "/cmdline");
    EXPECT_TRUE(loopDevicesBacking(storage).empty()) << "a loop device still holds the storage";
    // Counts identical lines. Every damaged entry was read twice, so a message written on each
    // access shows up here with a count above 1.
    std::map<std::string, int> damageLines;
    std::istringstream log(mount.hostLog());
    for (std::string line; std::getline(log, line);)
        if (line.find("damaged") != std::string::npos) ++damageLines[line];
    for (auto& [line, count] : damageLines) EXPECT_EQ(count, 1) << "logged once per access: " << line;
    if (HasFailure()) {
        const std::string log = mount.hostLog();
        // Shows the last 4000 characters: a log of 10,000 starts at 6000, a shorter one at 0.
        ADD_FAILURE() << "end of the host's log:\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
}

// FAT32's altered "." entry is in neither list, so "DOTS/MID/LEAF" and its file have to be served
// as intact. ROOTLINK is in both, since its entry now leads to the root and its own content is out
// of reach. The freed NTFS record is the one entry that may vanish from its listing. Labels become
// part of the test names, so each has to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Storages, DamagedTreeMount,
    ::testing::Values(
        DamageCase{"FAT32",
                   Image::fat32,
                   addFat32Victims,
                   damageFat32,
                   {{"ROOTLINK", DamageAnswer::eioOrLoop, true}, {"LOOPS/CHAIN.BIN", DamageAnswer::eio, true}},
                   {"ROOTLINK"}},
        DamageCase{"FAT16",
                   Image::fat16,
                   addFat16Victims,
                   damageFat16,
                   {{"CROSS/A.BIN", DamageAnswer::readsWithoutHanging, true}},
                   {}},
        DamageCase{"exFAT",
                   Image::exfat,
                   addExfatVictims,
                   damageExfat,
                   {{"victims/sums.bin", DamageAnswer::eio, true}, {"victims/long.bin", DamageAnswer::eio, true}},
                   {}},
        DamageCase{"NTFS",
                   Image::ntfs,
                   addNtfsVictims,
                   damageNtfs,
                   {{"victims/torn.bin", DamageAnswer::eio, true}, {"victims/freed.bin", DamageAnswer::eio, false}},
                   {}},
        DamageCase{"TVA",
                   std::nullopt,
                   addArchiveVictims,
                   damageArchive,
                   {{"victims/cluster.bin", DamageAnswer::eio, true}},
                   {}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace fsextension_test
