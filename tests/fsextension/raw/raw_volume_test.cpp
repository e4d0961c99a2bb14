// The raw sector volume's namespace, lifecycle and data path over the
// scripted engine.

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/log/unified_log.h"
#include "tests/fsextension/raw/raw_volume_harness.h"
#include "tests/support/unified_log_capture.h"

namespace {

using raw_volume_test::await;
using raw_volume_test::codeOf;
using raw_volume_test::RawVolumeHarness;
namespace fskit = tessarine::fskit;

// Collects packed entries as "name id type next".
class RecordingPacker final : public fskit::DirectoryEntryPacker {
public:
    // The entry is stored before the capacity is checked, so the call that returns false has still
    // kept its entry: with a capacity of 1, one entry is recorded and the enumeration is told to
    // stop. A trailing " +" marks an entry that came with attributes.
    bool packEntry(const fskit::FileName& name, fskit::ItemType type, fskit::ItemIdentifier itemID,
                   fskit::DirectoryCookie nextCookie, const fskit::ItemAttributes* attributes) override {
        entries.push_back(name.bytes() + " " + std::to_string(itemID) + " " + std::to_string(int(type)) + " " +
                          std::to_string(nextCookie) + (attributes ? " +" : ""));
        return capacity == 0 || entries.size() < capacity;
    }
    // Zero means no limit.
    size_t capacity = 0;
    std::vector<std::string> entries;
};

struct Enumerated {
    int code;
    fskit::DirectoryVerifier verifier;
    std::vector<std::string> entries;
};

// Runs one enumeration from the given cookie. A non-null request is what asks for attributes, and
// 77 is an arbitrary verifier to pass in; the one in the result is the volume's answer, or 0 on
// failure. Entries packed before an error are returned as well.
Enumerated enumerate(RawVolumeHarness& harness, const fskit::ItemRef& directory, fskit::DirectoryCookie cookie,
                     bool attributes, size_t capacity = 0) {
    RecordingPacker packer;
    packer.capacity = capacity;
    fskit::GetAttributesRequest request;
    auto result = await<fskit::DirectoryVerifier>([&](auto reply) {
        harness.volume->enumerateDirectory(directory, cookie, 77, attributes ? &request : nullptr, packer,
                                           std::move(reply));
    });
    return {codeOf(result), result.ok() ? result.value() : 0, packer.entries};
}

fskit::Result<fskit::ItemAttributes> attributesOf(RawVolumeHarness& harness, const fskit::ItemRef& item) {
    return await<fskit::ItemAttributes>(
        [&](auto reply) { harness.volume->getAttributes(fskit::GetAttributesRequest{}, item, std::move(reply)); });
}

fskit::Result<fskit::ItemAndName> lookup(RawVolumeHarness& harness, const std::string& name,
                                         const fskit::ItemRef& directory) {
    return await<fskit::ItemAndName>(
        [&](auto reply) { harness.volume->lookupItem(fskit::FileName::fromBytes(name), directory, std::move(reply)); });
}

// An item the volume never handed out, for checking that it recognises its own items rather than
// trusting the type it is given.
class ForeignItem final : public fskit::Item {};

// The size is deliberately not a multiple of 512. 1000300 / 512 gives 1953 whole blocks, which
// cover 999936 bytes, so the block count rounds down while the maximum file size and the image's
// own size keep all 1000300 bytes. No activation is needed: names, statistics and attributes are
// answered without a disk.
TEST(SectorRawVolume, NamesItselfAndDescribesItsItems) {
    RawVolumeHarness harness(RawVolumeHarness::Options{1000000 + 300, true});
    auto& volume = *harness.volume;
    EXPECT_EQ(volume.name().bytes(), "Tessarine RAW 12345678-9ABC-DEF0-0102-030405060708");
    const auto stats = volume.volumeStatistics();
    EXPECT_EQ(stats.blockSize, 512u);
    EXPECT_EQ(stats.ioSize, 1048576u);
    EXPECT_EQ(stats.totalBlocks, 1000300u / 512);
    EXPECT_EQ(stats.freeBlocks + stats.availableBlocks + stats.freeFiles, 0u);
    // The root, the image and the two mount directories.
    EXPECT_EQ(stats.totalFiles, 4u);
    EXPECT_EQ(volume.maximumFileSize(), 1000300u);
    EXPECT_EQ(volume.requestedMountOptions(), fskit::kMountOptionReadOnly);

    struct Case {
        fskit::ItemRef item;
        fskit::ItemType type;
        uint32_t mode, links, flags;
        uint64_t size, id;
    };
    // The root's 4 links are the usual 2 of a directory plus one for each mount directory. The
    // image is 0400 because this volume is read-only.
    const Case cases[] = {
        {volume.rootItem(), fskit::ItemType::directory, 0700, 4, fskit::kHiddenFileFlag, 0, 2},
        {volume.imageItem(), fskit::ItemType::file, 0400, 1, 0, 1000300, 3},
        {volume.mountDirectoryItem(0), fskit::ItemType::directory, 0700, 2, 0, 0, 4},
        {volume.mountDirectoryItem(1), fskit::ItemType::directory, 0700, 2, 0, 0, 5},
    };
    for (const auto& c : cases) {
        auto attributes = attributesOf(harness, c.item);
        ASSERT_TRUE(attributes.ok());
        const auto& a = attributes.value();
        EXPECT_EQ(a.type, c.type);
        EXPECT_EQ(a.mode, c.mode);
        EXPECT_EQ(a.linkCount, c.links);
        EXPECT_EQ(a.flags, c.flags);
        EXPECT_EQ(a.size, c.size);
        EXPECT_EQ(a.allocSize, c.size);
        EXPECT_EQ(a.fileID, c.id);
        // Holds for the root as well, which is its own parent.
        EXPECT_EQ(a.parentID, 2u);
        EXPECT_EQ(a.uid, getuid());
        EXPECT_TRUE(a.inhibitKernelOffloadedIO);
        EXPECT_EQ(a.modifyTime.tv_nsec, 0);
        EXPECT_EQ(a.birthTime.tv_sec, a.accessTime.tv_sec);
    }
    EXPECT_EQ(codeOf(attributesOf(harness, std::make_shared<ForeignItem>())), EINVAL);

    // This script replaces the first one as the current script. That works because neither volume
    // is activated, so no engine call depends on which script is current. Without mount
    // directories the root falls back to 2 links and the volume to 2 files.
    RawVolumeHarness writable(RawVolumeHarness::Options{4096, false, {}});
    EXPECT_EQ(attributesOf(writable, writable.volume->imageItem()).value().mode, 0600u);
    EXPECT_EQ(attributesOf(writable, writable.volume->rootItem()).value().linkCount, 2u);
    EXPECT_EQ(writable.volume->volumeStatistics().totalFiles, 2u);
    EXPECT_EQ(writable.volume->requestedMountOptions(), 0u);
}

// Item references are compared by identity, so each lookup has to answer the same object that the
// accessors return. Names match byte for byte: "data.localized" is not found, and bytes that
// aren't valid UTF-8 are simply an unknown name. The parent of the root is the root itself.
TEST(SectorRawVolume, LooksUpItsFixedNamespace) {
    RawVolumeHarness harness;
    auto& volume = *harness.volume;
    const auto root = volume.rootItem();
    const auto data = volume.mountDirectoryItem(0);
    struct Case {
        std::string name;
        fskit::ItemRef directory;
        int code;
        fskit::ItemRef item;
        std::string answeredName;
    };
    const Case cases[] = {
        {"disk.raw", root, 0, volume.imageItem(), "disk.raw"},
        {".", data, 0, data, "."},
        {"..", data, 0, root, ".."},
        {"..", root, 0, root, ".."},
        {"Data (2).localized", root, 0, volume.mountDirectoryItem(1), "Data (2).localized"},
        {"data.localized", root, ENOENT, nullptr, ""},
        {"disk.raw", data, ENOENT, nullptr, ""},
        {"Data.localized", data, ENOENT, nullptr, ""},
        {"\xff\xfe", root, ENOENT, nullptr, ""},
        {"x", volume.imageItem(), ENOTDIR, nullptr, ""},
        {"x", std::make_shared<ForeignItem>(), ENOTDIR, nullptr, ""},
    };
    // The item and name columns matter only in rows that succeed. The rows with "x" ask for a name
    // that exists nowhere, so ENOTDIR rather than ENOENT shows that the directory is checked
    // before the name.
    for (const auto& c : cases) {
        auto found = lookup(harness, c.name, c.directory);
        EXPECT_EQ(codeOf(found), c.code) << c.name;
        if (found.ok()) {
            EXPECT_EQ(found.value().item, c.item) << c.name;
            EXPECT_EQ(found.value().name.bytes(), c.answeredName);
        }
    }
}

// A cookie is the position of the next entry in the list being enumerated, and that list depends
// on whether attributes are asked for. Without them "." and ".." take positions 0 and 1, so
// disk.raw sits at 2 and carries next cookie 3; with them disk.raw is at 0 and carries 1. A cookie
// from one kind of enumeration therefore can't be used in the other.
TEST(SectorRawVolume, EnumeratesWithDotsOnlyWithoutAttributes) {
    RawVolumeHarness harness;
    auto& volume = *harness.volume;
    auto withAttributes = enumerate(harness, volume.rootItem(), 0, true);
    EXPECT_EQ(withAttributes.code, 0);
    // The volume answers its own constant verifier, not the 77 that enumerate() passes.
    EXPECT_EQ(withAttributes.verifier, 1u);
    EXPECT_EQ(withAttributes.entries,
              (std::vector<std::string>{"disk.raw 3 1 1 +", "Data.localized 4 2 2 +", "Data (2).localized 5 2 3 +"}));
    auto plain = enumerate(harness, volume.rootItem(), 0, false);
    EXPECT_EQ(plain.entries, (std::vector<std::string>{". 2 2 1", ".. 2 2 2", "disk.raw 3 1 3", "Data.localized 4 2 4",
                                                       "Data (2).localized 5 2 5"}));
    // Resuming at 2 skips both dots, and the packer stops the enumeration after the entry it has
    // just kept.
    EXPECT_EQ(enumerate(harness, volume.rootItem(), 2, false, 1).entries, (std::vector<std::string>{"disk.raw 3 1 3"}));
    // The root lists five entries here, so cookie 5 is the end and gives an empty success, while 6
    // lies beyond it and is refused.
    EXPECT_EQ(enumerate(harness, volume.rootItem(), 5, false).code, 0);
    EXPECT_TRUE(enumerate(harness, volume.rootItem(), 5, false).entries.empty());
    EXPECT_EQ(enumerate(harness, volume.rootItem(), 6, false).code, EINVAL);

    const auto data = volume.mountDirectoryItem(1);
    // The ".." entry carries the root's id 2, not the directory's own 5.
    EXPECT_EQ(enumerate(harness, data, 0, false).entries, (std::vector<std::string>{". 5 2 1", ".. 2 2 2"}));
    // With attributes an empty directory has no entries at all, which makes cookie 0 its end and
    // cookie 1 already out of range.
    EXPECT_EQ(enumerate(harness, data, 0, true).code, 0);
    EXPECT_TRUE(enumerate(harness, data, 0, true).entries.empty());
    EXPECT_EQ(enumerate(harness, data, 1, true).code, EINVAL);
    EXPECT_EQ(enumerate(harness, volume.imageItem(), 0, false).code, ENOTDIR);
}

// The volume is never activated, so these refusals come from the fixed namespace and not from the
// state of the disk. Two calls differ: reading a link is EINVAL because the image isn't a symbolic
// link, and reclaiming an item succeeds because it changes nothing in the namespace.
TEST(SectorRawVolume, RefusesEveryChangeOfTheNamespace) {
    RawVolumeHarness harness;
    auto& v = *harness.volume;
    const auto root = v.rootItem();
    const auto name = fskit::FileName::fromString("new");
    EXPECT_EQ(codeOf(await<fskit::ItemAndName>(
                  [&](auto r) { v.createItem(name, fskit::ItemType::file, root, {}, std::move(r)); })),
              EROFS);
    EXPECT_EQ(
        codeOf(await<fskit::ItemAndName>([&](auto r) { v.createSymbolicLink(name, root, {}, name, std::move(r)); })),
        EROFS);
    EXPECT_EQ(codeOf(await<fskit::FileName>([&](auto r) { v.createLink(v.imageItem(), name, root, std::move(r)); })),
              EROFS);
    EXPECT_EQ(codeOf(await<void>([&](auto r) {
                  v.removeItem(v.imageItem(), fskit::FileName::fromString("disk.raw"), root, std::move(r));
              })),
              EROFS);
    EXPECT_EQ(codeOf(await<fskit::FileName>([&](auto r) {
                  v.renameItem(v.imageItem(), root, fskit::FileName::fromString("disk.raw"), name, root, nullptr,
                               std::move(r));
              })),
              EROFS);
    EXPECT_EQ(codeOf(await<fskit::ItemAttributes>([&](auto r) { v.setAttributes({}, root, std::move(r)); })), EROFS);
    EXPECT_EQ(codeOf(await<fskit::FileName>([&](auto r) { v.readSymbolicLink(v.imageItem(), std::move(r)); })), EINVAL);
    EXPECT_EQ(codeOf(await<void>([&](auto r) { v.reclaimItem(v.imageItem(), std::move(r)); })), 0);
}

// Walks the life of a volume in order. Calls that need the disk answer EBADF both before
// activation and after finish, and a finished volume can't be activated again.
TEST(SectorRawVolume, ActivatesOnceAndServesUntilFinished) {
    RawVolumeHarness harness;
    auto& v = *harness.volume;
    EXPECT_EQ(codeOf(await<void>([&](auto r) { v.mount({}, std::move(r)); })), EBADF);
    EXPECT_EQ(codeOf(harness.synchronize()), EBADF);
    fskit::MutableFileDataBuffer buffer(512);
    EXPECT_EQ(codeOf(harness.read(v.imageItem(), 0, 512, buffer)), EBADF);
    auto first = harness.activate();
    // A second activation answers the same root without opening the disk or notifying again, as
    // the counters below show.
    auto second = harness.activate();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.value(), v.rootItem());
    EXPECT_EQ(second.value(), v.rootItem());
    EXPECT_EQ(harness.opens, 1);
    EXPECT_EQ(harness.activations, 1);
    EXPECT_EQ(codeOf(await<void>([&](auto r) { v.mount({}, std::move(r)); })), 0);
    EXPECT_EQ(codeOf(await<void>([&](auto r) { v.unmount(std::move(r)); })), 0);
    EXPECT_EQ(codeOf(harness.read(v.imageItem(), 0, 512, buffer)), 0);  // unmount keeps the disk

    EXPECT_EQ(codeOf(harness.finish()), 0);
    EXPECT_EQ(harness.engine.count(&raw_volume_test::ScriptedSectorEngine::closes), 1u);
    EXPECT_EQ(harness.closures, 1);
    // Repeating finish succeeds without a second engine close or closure notification.
    EXPECT_EQ(codeOf(harness.finish()), 0);
    EXPECT_EQ(harness.engine.count(&raw_volume_test::ScriptedSectorEngine::closes), 1u);
    EXPECT_EQ(harness.closures, 1);
    EXPECT_EQ(codeOf(harness.activate()), EBADF);
    EXPECT_EQ(codeOf(harness.read(v.imageItem(), 0, 512, buffer)), EBADF);
}

// Whatever step of activation fails, the volume ends closed: the closure is notified once, a later
// activation answers EBADF, and the opener isn't run again. The engine is closed only if the open
// had produced a disk.
TEST(SectorRawVolume, AFailedActivationClosesTheDiskForGood) {
    struct Case {
        const char* what;
        std::function<void(RawVolumeHarness&)> arrange;
        int code;
        unsigned engineCloses;
    };
    // The harness took its geometry at construction, so growing info.size by 512 afterwards makes
    // the opened disk differ from what the volume expects. The mode row opens a read-only volume's
    // disk as writable. When the opener itself fails there is no disk, hence no engine close, yet
    // the closure is still notified.
    const Case cases[] = {
        {"other geometry", [](RawVolumeHarness& h) { h.engine.info.size += 512; }, ESTALE, 1},
        {"other mode", [](RawVolumeHarness& h) { h.openReadOnly = false; }, ESTALE, 1},
        {"opener fails",
         [](RawVolumeHarness& h) {
             h.engine.openResult = {1, EACCES};
         },
         EACCES, 0},
        {"notification fails", [](RawVolumeHarness& h) { h.failActivation = true; }, EPERM, 1},
    };
    for (const auto& c : cases) {
        RawVolumeHarness harness;
        c.arrange(harness);
        EXPECT_EQ(codeOf(harness.activate()), c.code) << c.what;
        EXPECT_EQ(harness.engine.count(&raw_volume_test::ScriptedSectorEngine::closes), c.engineCloses) << c.what;
        EXPECT_EQ(harness.closures, 1) << c.what;
        EXPECT_EQ(codeOf(harness.activate()), EBADF) << c.what;
        EXPECT_EQ(harness.opens, 1) << c.what;
        EXPECT_EQ(codeOf(await<void>([&](auto r) { harness.volume->mount({}, std::move(r)); })), EBADF);
    }
}

// Finishing closes the engine's disk and then notifies the closure, and a retry starts at the step
// that failed. The first finish stops at the engine, the second closes it but fails in the
// notification, and the third only notifies. That makes two engine closes and two closure calls,
// where closing again from the start would give three closes.
TEST(SectorRawVolume, FinishResumesAtTheStepThatFailed) {
    RawVolumeHarness harness(RawVolumeHarness::Options{1 << 20, false});
    ASSERT_TRUE(harness.activate().ok());
    harness.engine.closeResult = {1, EIO};
    EXPECT_EQ(codeOf(harness.finish()), EIO);
    // The closure must not be announced while the disk is still open.
    EXPECT_EQ(harness.closures, 0);
    harness.engine.closeResult = {0, 0};
    harness.failClosure = true;
    EXPECT_EQ(codeOf(harness.finish()), EAGAIN);
    EXPECT_EQ(harness.engine.count(&raw_volume_test::ScriptedSectorEngine::closes), 2u);
    harness.failClosure = false;
    EXPECT_EQ(codeOf(harness.finish()), 0);
    EXPECT_EQ(harness.engine.count(&raw_volume_test::ScriptedSectorEngine::closes), 2u);
    EXPECT_EQ(harness.closures, 2);
}

TEST(SectorRawVolume, OpensRefuseAndGrantTheKernelCache) {
    RawVolumeHarness readOnly;
    auto& v = *readOnly.volume;
    const auto foreign = std::make_shared<ForeignItem>();
    auto open = [&](RawVolumeHarness& h, const fskit::ItemRef& item, fskit::OpenModes modes,
                    fskit::DataCacheMode mode) {
        return await<fskit::OpenItemResult>([&](auto r) { h.volume->open(item, modes, mode, std::move(r)); });
    };
    auto upgrade = [&](RawVolumeHarness& h, const fskit::ItemRef& item, fskit::DataCacheMode mode) {
        return await<fskit::UpgradeItemResult>([&](auto r) { h.volume->upgrade(item, mode, std::move(r)); });
    };
    // The write mode is refused before the item is looked at, so a foreign item gets EROFS here
    // and EINVAL only when opened for reading.
    EXPECT_EQ(codeOf(open(readOnly, foreign, fskit::kOpenModeWrite, 1)), EROFS);
    EXPECT_EQ(codeOf(open(readOnly, foreign, fskit::kOpenModeRead, 1)), EINVAL);
    EXPECT_EQ(codeOf(await<void>([&](auto r) { v.openItem(v.rootItem(), fskit::kOpenModeWrite, std::move(r)); })),
              EROFS);
    EXPECT_EQ(codeOf(upgrade(readOnly, foreign, 1)), EINVAL);
    // The grant is all or nothing: modes 1 and 2 yield 1 for the image of a read-only volume, and
    // modes 0 and 3 yield 0. A directory gets 0 in every mode. Opening and upgrading work without
    // activation.
    for (fskit::DataCacheMode mode : {0, 1, 2, 3}) {
        const int64_t expected = mode == 1 || mode == 2 ? 1 : 0;
        EXPECT_EQ(open(readOnly, v.imageItem(), fskit::kOpenModeRead, mode).value().grantedCoherency, expected);
        EXPECT_EQ(upgrade(readOnly, v.imageItem(), mode).value().grantedCoherency, expected);
        EXPECT_EQ(open(readOnly, v.rootItem(), fskit::kOpenModeRead, mode).value().grantedCoherency, 0);
    }
    // A writable volume grants no caching even for the modes that a read-only one accepts.
    RawVolumeHarness writable(RawVolumeHarness::Options{1 << 20, false});
    for (fskit::DataCacheMode mode : {1, 2})
        EXPECT_EQ(open(writable, writable.volume->imageItem(), fskit::kOpenModeWrite, mode).value().grantedCoherency,
                  0);
}

TEST(SectorRawVolume, ReadsCheckTheirArgumentsBeforeTheDisk) {
    RawVolumeHarness harness;
    auto& v = *harness.volume;
    // Byte i holds i * 3 modulo 256, so a read that starts at the wrong offset is likely to show
    // in its first byte.
    for (size_t i = 0; i < harness.engine.image.size(); ++i) harness.engine.image[i] = uint8_t(i * 3);
    ASSERT_TRUE(harness.activate().ok());
    fskit::MutableFileDataBuffer buffer(1024);
    // The request is longer than the 1024-byte buffer, so it must be refused and not shortened.
    EXPECT_EQ(codeOf(harness.read(v.imageItem(), 0, 2048, buffer)), EINVAL);
    EXPECT_EQ(codeOf(harness.read(v.imageItem(), -1, 16, buffer)), EINVAL);
    EXPECT_EQ(codeOf(harness.read(v.rootItem(), 0, 16, buffer)), EINVAL);
    EXPECT_EQ(harness.engine.count(&raw_volume_test::ScriptedSectorEngine::reads), 0u);
    // Offset 1000 is not on a sector boundary. The first byte must be 3000 mod 256 = 184; a read
    // rounded down to offset 512 would give 1536 mod 256 = 0.
    auto got = harness.read(v.imageItem(), 1000, 1024, buffer);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), 1024u);
    EXPECT_EQ(buffer.data()[0], uint8_t(3000));
    // On a read-only volume the mode decides first, so the root answers EROFS too, not the EINVAL
    // it gets on a writable one.
    EXPECT_EQ(codeOf(harness.write(v.rootItem(), 0)), EROFS);
    EXPECT_EQ(codeOf(harness.write(v.imageItem(), 0)), EROFS);
}

// Once an engine write fails, its code is kept: later writes are refused with it and it is
// published once. Synchronize reports it only while the image is open, whereas writes stay refused
// for good.
TEST(SectorRawVolume, FirstFailedWriteIsKeptAndPublished) {
    RawVolumeHarness harness(RawVolumeHarness::Options{1 << 20, false});
    auto& v = *harness.volume;
    ASSERT_TRUE(harness.activate().ok());
    // Has to exist before the calls whose log lines are checked at the end.
    tessarine::UnifiedLogCapture capture;
    EXPECT_EQ(codeOf(harness.write(v.imageItem(), 0, 512, 7)), 0);
    EXPECT_EQ(harness.engine.image[511], 7);
    // Refused arguments never reach the engine and aren't kept as the volume's failure; otherwise
    // the writes below would answer EINVAL.
    EXPECT_EQ(codeOf(harness.write(v.rootItem(), 0)), EINVAL);
    EXPECT_EQ(codeOf(harness.write(v.imageItem(), -5)), EINVAL);

    // Marks the image as open, which is what makes synchronize report the kept failure further
    // down.
    ASSERT_TRUE(await<fskit::OpenItemResult>([&](auto r) {
                    v.open(v.imageItem(), fskit::kOpenModeRead | fskit::kOpenModeWrite, 2, std::move(r));
                }).ok());
    harness.engine.writeResult = {1, EROFS};
    EXPECT_EQ(codeOf(harness.write(v.imageItem(), 4096)), EROFS);
    EXPECT_EQ(harness.publishedFailures(), (std::vector<int32_t>{EROFS}));
    EXPECT_EQ(codeOf(harness.write(v.imageItem(), 8192)), EROFS);
    // One successful write and one failed one; the write at 8192 was answered from the kept code
    // without an engine call.
    EXPECT_EQ(harness.engine.count(&raw_volume_test::ScriptedSectorEngine::writes), 2u);
    EXPECT_EQ(harness.publishedFailures().size(), 1u);

    EXPECT_EQ(codeOf(harness.synchronize()), EROFS);  // disk.raw still open
    ASSERT_TRUE(await<void>([&](auto r) { v.close(v.imageItem(), std::move(r)); }).ok());
    EXPECT_EQ(codeOf(harness.synchronize()), 0);
    EXPECT_EQ(codeOf(harness.write(v.imageItem(), 0)), EROFS);  // kept for the volume's life

    // An engine sync failure is reported even though the image is closed and the write failure no
    // longer is.
    harness.engine.syncResult = {1, EIO};
    EXPECT_EQ(codeOf(harness.synchronize()), EIO);

    const auto sync = capture.messages("sector-sync");
    const auto cache = capture.messages("sector-cache");
    EXPECT_NE(std::find(sync.begin(), sync.end(), "disk.raw consumerOpen=true"), sync.end());
    EXPECT_NE(std::find(sync.begin(), sync.end(), "disk.raw consumerOpen=false"), sync.end());
    // The result 30 is EROFS, from the synchronize made while the image was open.
    EXPECT_NE(std::find(sync.begin(), sync.end(), "volume synchronize flags=1 result=30"), sync.end());
    EXPECT_NE(std::find(sync.begin(), sync.end(), "volume synchronize flags=1 result=0"), sync.end());
    EXPECT_EQ(cache, (std::vector<std::string>{"disk.raw cache request=2 granted=0 ro=false"}));
    // Other categories may be captured too, so only those starting with "sector-" are held to this
    // subsystem.
    for (const auto& line : capture.lines()) {
        if (line.category.rfind("sector-", 0) == 0) {
            EXPECT_EQ(line.subsystem, "com.ombrix.tessarinemount.fs");
        }
    }
}

// A failure whose publication throws stays pending and is tried again by later calls. While it is
// pending, synchronize keeps failing even with the image closed, unlike after a successful
// publication.
TEST(SectorRawVolume, AFailingPublicationIsRetriedAndKeepsSynchronizeFailing) {
    RawVolumeHarness harness(RawVolumeHarness::Options{1 << 20, false});
    auto& v = *harness.volume;
    ASSERT_TRUE(harness.activate().ok());
    harness.failPublication = true;
    harness.engine.writeResult = {1, ENOSPC};
    EXPECT_EQ(codeOf(harness.write(v.imageItem(), 0)), ENOSPC);
    EXPECT_EQ(codeOf(harness.write(v.imageItem(), 0)), ENOSPC);
    ASSERT_TRUE(await<void>([&](auto r) { v.closeItem(v.imageItem(), 0, std::move(r)); }).ok());
    EXPECT_EQ(codeOf(harness.synchronize()), ENOSPC);
    // Attempts made by the writes, the close and the synchronize together; the harness records
    // each one before it throws.
    EXPECT_EQ(harness.publishedFailures().size(), 3u);
    // The close sequence tries once more and stops there while it fails.
    EXPECT_EQ(codeOf(harness.finish()), EAGAIN);
    // The disk must stay open while the failure is unpublished, so that finish can be repeated
    // from this step.
    EXPECT_EQ(harness.engine.count(&raw_volume_test::ScriptedSectorEngine::closes), 0u);
    harness.failPublication = false;
    EXPECT_EQ(codeOf(harness.finish()), 0);
    // The three attempts above plus one for each finish, all with the original code and not the
    // EAGAIN of the publication.
    EXPECT_EQ(harness.publishedFailures(), (std::vector<int32_t>(5, ENOSPC)));
}

// The second argument of closeItem is the set of modes that stay open. Keeping the read mode
// leaves the image open, so synchronize still reports the failed write; keeping none ends that.
TEST(SectorRawVolume, ClosingWithModesKeptLeavesTheImageOpen) {
    RawVolumeHarness harness(RawVolumeHarness::Options{1 << 20, false});
    auto& v = *harness.volume;
    ASSERT_TRUE(harness.activate().ok());
    harness.engine.writeResult = {1, EIO};
    EXPECT_EQ(codeOf(harness.write(v.imageItem(), 0)), EIO);
    ASSERT_TRUE(await<void>([&](auto r) { v.closeItem(v.imageItem(), fskit::kOpenModeRead, std::move(r)); }).ok());
    EXPECT_EQ(codeOf(harness.synchronize()), EIO);
    ASSERT_TRUE(await<void>([&](auto r) { v.closeItem(v.imageItem(), 0, std::move(r)); }).ok());
    EXPECT_EQ(codeOf(harness.synchronize()), 0);
}

}  // namespace
