/*
 * Drives open, close, read, write, resize and attribute calls on a volume over a fake session,
 * then compares the replies with what the session holds. Items keep an open count and at most one
 * engine handle, and the volume shares a limited number of such handles among all open files. The
 * tests therefore look at both sides: the item's own state, and the session's counters for
 * handles, write lengths and stat calls. Counters that run on from the setup are cleared or noted
 * just before the step they are to measure.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "tests/fsextension/extension_access.h"
#include "tests/fsextension/volume_harness.h"

namespace fsextension_test {
namespace {

SetAttributesRequest sizeRequest(uint64_t size) {
    SetAttributesRequest r;
    r.setSize(size);
    return r;
}

// Follows one file through two opens and three closes. Both opens share a single engine handle,
// which goes away with the second close.
TEST(VolumeFiles, OpenCountsAndHandles) {
    VolumeFixture f;
    f.session->addDirectory("/d");
    f.session->addFile("/d/f", "0123456789");
    auto d = f.item("d");
    auto file = f.item("f", d);
    ASSERT_TRUE(f.open(d, kOpenModeRead).ok());
    // Opening a directory succeeds but is not counted.
    EXPECT_EQ(d->openCount, 0);

    // A read of a file nobody opened leaves no handle behind.
    std::string text;
    ASSERT_EQ(f.read(file, 0, 4096, &text).value(), 10u);
    EXPECT_EQ(f.session->openHandleCount(), 0u);
    // Offset 10 is the end of the ten bytes: a read there answers 0 bytes, not an error. From
    // offset 6 the four bytes left come back, however many were asked for.
    EXPECT_EQ(f.read(file, 10, 4096).value(), 0u);
    EXPECT_EQ(f.read(file, 6, 4096, &text).value(), 4u);
    EXPECT_EQ(text, "6789");

    ASSERT_TRUE(f.open(file, kOpenModeRead).ok());
    EXPECT_FALSE(file->handleWritable);
    // Adding write access turns the item's handle into a writable one, and the session still
    // counts one handle, so the read-only one is not left open beside it.
    ASSERT_TRUE(f.open(file, kOpenModeRead | kOpenModeWrite).ok());
    EXPECT_TRUE(file->handleWritable);
    EXPECT_EQ(f.session->openHandleCount(), 1u);
    // One of two opens is closed, so the handle has to stay for the other.
    ASSERT_TRUE(f.close(file).ok());
    EXPECT_TRUE(file->handle);
    EXPECT_EQ(f.write(file, 0, "").value(), 0u);

    // Deferred metadata: shown at once, stored at the last close.
    SetAttributesRequest touch;
    touch.setModifyTime(timespec{1700000000, 500000000});
    auto shown = f.setAttributes(file, touch);
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(shown.value().modifyTime.tv_sec, 1700000000);
    // The session still has the old date, 1000 seconds, although the reply already showed the new
    // one.
    EXPECT_EQ(f.session->stat("/d/f")->modified, tessarine::storageDateFromUnixSeconds(1000));
    ASSERT_TRUE(f.close(file).ok());
    EXPECT_FALSE(file->handle);
    EXPECT_EQ(f.session->openHandleCount(), 0u);
    // 500000000 nanoseconds are half a second, so the fraction must survive the conversion to the
    // storage's date.
    EXPECT_DOUBLE_EQ(tessarine::unixSeconds(f.session->stat("/d/f")->modified), 1700000000.5);
    // A close without a matching open is accepted and must not push the count below zero.
    EXPECT_TRUE(f.close(file).ok());
    EXPECT_EQ(file->openCount, 0);
}

// A mount made for another user (as under sudo) is theirs and closed to
// everyone else; kernel permission checks go by these answers.
TEST(VolumeFiles, AMountForAnotherUserIsTheirsAlone) {
    VolumeFixture f;
    f.session->addDirectory("/d");
    f.session->addFile("/d/f", "x");
    auto own = f.attributes(f.item("d"));
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own.value().uid, ::getuid());
    EXPECT_EQ(own.value().mode, 0755u);

    // The options arrive after activation and still change the answers for every item, the root
    // included. Group and others lose their bits: 0755 becomes 0700 for folders, and a file gets
    // 0600.
    f.volume->applyVolumeOptions({"-o", "uid=4321,gid=765"});
    auto d = f.item("d");
    for (auto& [item, mode] : {std::pair{ItemRef(d), 0700u}, {ItemRef(f.item("f", d)), 0600u}, {f.root(), 0700u}}) {
        auto attributes = f.attributes(item);
        ASSERT_TRUE(attributes.ok());
        EXPECT_EQ(attributes.value().uid, 4321u);
        EXPECT_EQ(attributes.value().gid, 765u);
        EXPECT_EQ(attributes.value().mode, mode);
    }
}

TEST(VolumeFiles, ResizeGrowsInChunksShrinksInPlaceAndRefusesLargeShrinks) {
    VolumeFixture f;
    f.session->addFile("/g", "");
    auto g = f.item("g");
    // Leaves just the writes of the resize in the list.
    f.session->writeLengths.clear();
    auto grown = f.setAttributes(g, sizeRequest(2621440));
    ASSERT_TRUE(grown.ok());
    EXPECT_EQ(grown.value().size, 2621440u);
    // 2621440 bytes are two and a half chunks of 1048576, hence two full writes and one of 524288.
    EXPECT_EQ(f.session->writeLengths, (std::vector<int64_t>{1048576, 1048576, 524288}));
    EXPECT_EQ(f.session->contents("/g"), std::string(2621440, '\0'));

    std::string big(100 << 20, 'x');
    // Stamps the first byte of each 4096-byte block with the block's number modulo 256, so a
    // shrink that kept the wrong blocks would show in the comparison below.
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = char(i / 4096);
    f.session->addFile("/big", big);
    auto b = f.item("big");
    // The limit goes by the size that stays, not by what is cut off: 65 MiB is over 67108864 bytes
    // (64 MiB) and is refused, while the cut to 10 MiB below removes far more and passes. A
    // refusal leaves the file at its full 100 MiB.
    auto refused = f.setAttributes(b, sizeRequest(65 << 20));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isPOSIX(refused.error(), ENOTSUP));
    EXPECT_EQ(f.session->contents("/big").size(), size_t(100) << 20);
    EXPECT_TRUE(f.logged("exceeds the 67108864-byte in-memory limit"));
    f.session->writeLengths.clear();
    ASSERT_TRUE(f.setAttributes(b, sizeRequest(10 << 20)).ok());
    EXPECT_EQ(f.session->contents("/big"), big.substr(0, 10 << 20));
    EXPECT_TRUE(f.session->writeLengths.empty());  // no bytes rewritten

    // Truncating an open read-write file to 0 keeps it open with a new handle.
    ASSERT_TRUE(f.open(b, kOpenModeWrite).ok());
    auto zero = f.setAttributes(b, sizeRequest(0));
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(zero.value().size, 0u);
    EXPECT_TRUE(b->handle);
    EXPECT_TRUE(b->handleWritable);
    ASSERT_TRUE(f.close(b).ok());

    auto dir = f.create("dir", ItemType::directory);
    EXPECT_TRUE(isPOSIX(f.setAttributes(dir.value().item, sizeRequest(1)).error(), EISDIR));
}

// The fake session's table holds 100 handles, as the engine's does.
TEST(VolumeFiles, ServesMoreOpenFilesThanTheEngineTableHolds) {
    VolumeFixture f;
    constexpr int kFiles = 166;
    auto name = [](int i) { return "f" + std::to_string(i); };
    auto text = [](int i) { return "contents of " + std::to_string(i); };
    for (int i = 0; i < kFiles; ++i) f.session->addFile("/" + name(i), text(i));
    std::vector<std::shared_ptr<TessarineItem>> items;
    // Even files open for reading, odd ones for reading and writing. With 166 files open at once,
    // some must lose their handle while their open count stands.
    for (int i = 0; i < kFiles; ++i) {
        items.push_back(f.item(name(i)));
        ASSERT_TRUE(f.open(items[i], i % 2 ? kOpenModeRead | kOpenModeWrite : kOpenModeRead).ok()) << i;
    }
    // The second pass touches every file again, so a file whose handle was taken must get a new
    // one unnoticed, with the access its open asked for.
    for (int i = 0; i < kFiles; ++i) {
        std::string read;
        ASSERT_EQ(f.read(items[i], 0, 4096, &read).value(), text(i).size()) << i;
        EXPECT_EQ(read, text(i));
        if (i % 2) {
            // Overwrites the first letter alone: "contents of 1" becomes "Contents of 1", which
            // the last loop checks in the storage.
            EXPECT_EQ(f.write(items[i], 0, "C").value(), 1u) << i;
        }
    }
    // The highest number of handles at any moment, not the number at the end.
    EXPECT_LE(f.session->mostHandles, TessarineVolume::kMaxEngineHandles);
    // A handle reopened for a read of a writable open is writable.
    ASSERT_TRUE(f.read(items[1], 0, 1).ok());
    EXPECT_TRUE(items[1]->handleWritable);
    for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(f.close(items[i]).ok()) << i;
    EXPECT_EQ(f.session->openHandleCount(), 0u);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(f.session->contents("/" + name(i)), i % 2 ? "C" + text(i).substr(1) : text(i)) << i;
    EXPECT_FALSE(TessarineVolumeAccess::fileCloseFailureDescription(*f.volume));
}

// Reads that wait in the session hold their handles: eviction passes them
// over, and when every handle is in a call a further open gets ENFILE.
TEST(VolumeFiles, HandlesInCallsAreNeitherClosedNorTakenAway) {
    VolumeFixture f;
    const size_t limit = TessarineVolume::kMaxEngineHandles;
    std::vector<std::shared_ptr<TessarineItem>> items;
    // Makes limit + 2 files: one for the waiting read, as many as there are handles, and one more
    // to be refused.
    for (size_t i = 0; i <= limit + 1; ++i) {
        f.session->addFile("/f" + std::to_string(i), "file " + std::to_string(i));
        items.push_back(f.item("f" + std::to_string(i)));
    }
    std::mutex mutex;
    std::condition_variable changed;
    size_t waiting = 0;
    bool go = false;
    // Parks each read inside the session until release() sets go. The count goes up under the
    // mutex, so a waiter cannot miss it.
    f.session->beforeRead = [&] {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
    };
    auto release = [&] {
        std::lock_guard lock(mutex);
        go = true;
        changed.notify_all();
    };
    auto awaitReaders = [&](size_t count) {
        std::unique_lock lock(mutex);
        // Compares for equality, and readers never lower the count, so it has to be set back to 0
        // before the next group starts.
        changed.wait(lock, [&] { return waiting == count; });
    };
    // Sized before the threads start: each writes its own element, and the vector must not move
    // while they run.
    std::vector<std::string> got(items.size());
    // The index is copied because the thread outlives this call's parameter; the rest is captured
    // by reference and lives until the joins.
    auto reader = [&](size_t i) { return std::thread([&, i] { (void)f.read(items[i], 0, 100, &got[i]); }); };

    // One read waits while enough other files open to push every idle handle out.
    ASSERT_TRUE(f.open(items[0], kOpenModeRead).ok());
    std::thread first = reader(0);
    awaitReaders(1);
    // With file 0 in a call, these opens want one handle more than the limit allows, so an idle
    // one must go instead of file 0's.
    for (size_t i = 1; i <= limit; ++i) ASSERT_TRUE(f.open(items[i], kOpenModeRead).ok()) << i;
    release();
    first.join();
    EXPECT_EQ(got[0], "file 0");

    // Every handle in a call: the next open finds no room.
    {
        // The first reader has been joined, so nobody is waiting here. Were go still true, the
        // next readers would run straight through.
        std::lock_guard lock(mutex);
        waiting = 0;
        go = false;
    }
    std::vector<std::thread> readers;
    // Files 1 to limit cannot all have kept their handles while file 0 held one, so at least one
    // of these reads has to reopen its file first.
    for (size_t i = 1; i <= limit; ++i) readers.push_back(reader(i));
    awaitReaders(limit);
    auto refused = f.open(items[limit + 1], kOpenModeRead);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isPOSIX(refused.error(), ENFILE));
    release();
    for (auto& thread : readers) thread.join();
    for (size_t i = 1; i <= limit; ++i) EXPECT_EQ(got[i], "file " + std::to_string(i));
    f.session->beforeRead = nullptr;
    // The same open that was refused succeeds once the calls have ended and their handles are idle
    // again.
    EXPECT_TRUE(f.open(items[limit + 1], kOpenModeRead).ok());
    EXPECT_LE(f.session->mostHandles, limit);
}

TEST(VolumeAttributes, BuilderRules) {
    VolumeFixture f;
    f.session->addFile("/ro", "x", tessarine::StorageEntry::Attributes::readOnly());
    f.session->addFile("/hidden", std::string(4097, 'h'), tessarine::StorageEntry::Attributes::hidden());
    f.session->addFile("/one", "1");
    {
        std::lock_guard lock(f.session->mutex);
        // Set on the node directly to get a date before the epoch, which must come back as 0
        // seconds and 0 nanoseconds, not as a negative time.
        f.session->nodes["/one"].modified = -5;
    }
    auto root = f.attributes(f.root()).value();
    EXPECT_EQ(root.type, ItemType::directory);
    EXPECT_EQ(root.mode, 0755u);
    EXPECT_EQ(root.fileID, 2u);
    EXPECT_EQ(root.parentID, 1u);
    EXPECT_EQ(root.linkCount, 1u);
    EXPECT_EQ(root.size, 0u);
    EXPECT_EQ(root.modifyTime.tv_sec, root.birthTime.tv_sec);
    auto ro = f.attributes(f.item("ro")).value();
    EXPECT_EQ(ro.mode, 0444u);
    EXPECT_EQ(ro.allocSize, 4096u);
    EXPECT_EQ(ro.parentID, 2u);
    auto hidden = f.attributes(f.item("hidden")).value();
    EXPECT_EQ(hidden.flags, kHiddenFileFlag);
    // Allocation is rounded up to 4096-byte blocks: 4097 bytes take two blocks, 8192, and the
    // single byte of the read-only file takes one.
    EXPECT_EQ(hidden.allocSize, 8192u);
    auto one = f.item("one");
    auto attrs = f.attributes(one).value();
    EXPECT_EQ(attrs.mode, 0644u);
    EXPECT_EQ(attrs.fileID, one->id);
    EXPECT_EQ(attrs.modifyTime.tv_sec, 0);
    EXPECT_EQ(attrs.modifyTime.tv_nsec, 0);

    SetAttributesRequest mode;
    mode.setMode(0600);
    // A mode change is answered with success but has no effect: the mode stays 0644.
    EXPECT_EQ(f.setAttributes(one, mode).value().mode, 0644u);
    SetAttributesRequest flags;
    flags.setFlags(kHiddenFileFlag | kImmutableFileFlag);
    // The hidden flag is kept and the immutable one dropped with a log line, instead of failing
    // the whole request.
    EXPECT_EQ(f.setAttributes(one, flags).value().flags, kHiddenFileFlag);
    EXPECT_TRUE(f.logged("UF_IMMUTABLE ignored"));
    EXPECT_TRUE(f.setAttributes(f.root(), flags).ok());

    // Asked only whether the kernel may cache the data (as every open asks),
    // the volume answers nothing and reads nothing from the storage.
    int statsBefore = f.session->statCalls;
    GetAttributesRequest cacheOnly{kAttributeInhibitKernelOffloadedIO};
    auto answered =
        answer<ItemAttributes>([&](Reply<ItemAttributes> r) { f.volume->getAttributes(cacheOnly, one, r); });
    ASSERT_TRUE(answered.ok());
    EXPECT_EQ(answered.value().valid, 0u);
    EXPECT_EQ(f.session->statCalls, statsBefore);
}

}  // namespace
}  // namespace fsextension_test
