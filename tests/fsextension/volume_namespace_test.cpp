/*
 * Checks how the volume maps names in a storage to numbered items, and what it answers when those
 * names are looked up, listed, created, renamed or removed. Each test fills a FakeSession, either
 * through its add calls or by writing its node map under the mutex, and drives the volume through
 * VolumeFixture. Results are checked from three sides: the volume's answers, the registry's inner
 * state through TessarineVolumeAccess, and the storage with its call counters. Counters are read
 * right before the step under test, so the order of calls within a test matters. The last test
 * covers volume statistics and the file size limit.
 */
#include <gtest/gtest.h>

#include "tests/fsextension/extension_access.h"
#include "tests/fsextension/volume_harness.h"

namespace fsextension_test {
namespace {

// Gives null for a failed result, so a caller asserts the pointer before it reads a field.
std::shared_ptr<TessarineItem> itemOf(const Result<ItemAndName>& r) {
    return r.ok() ? std::dynamic_pointer_cast<TessarineItem>(r.value().item) : nullptr;
}

TEST(VolumeRegistry, IdentifiersStartAt16AndFollowPaths) {
    VolumeFixture f;
    f.session->addDirectory("/d");
    f.session->addFile("/d/x", "1");
    auto root = f.root();
    EXPECT_EQ(std::dynamic_pointer_cast<TessarineItem>(root)->id, kRootDirectoryIdentifier);
    auto d = f.item("d");
    ASSERT_TRUE(d);
    // The first path looked up below the root takes 16 and the next one 17; the root has its own
    // fixed identifier and uses up none of these.
    EXPECT_EQ(d->id, 16u);
    auto x = f.item("x", d);
    EXPECT_EQ(x->id, 17u);
    // Another lookup answers the same live item.
    EXPECT_EQ(f.item("x", d), x);

    // Reclaimed: the item goes, and the path looked up again keeps its number
    // (cp compares its source's number before and after the copy).
    ASSERT_TRUE(f.reclaim(x).ok());
    EXPECT_EQ(TessarineVolumeAccess::registeredIdentifier(*f.volume, "/d/x"), 17u);
    auto again = f.item("x", d);
    // x still holds the old object, so the new one cannot reuse its address and the comparison is
    // reliable.
    EXPECT_NE(again, x);
    EXPECT_EQ(again->id, 17u);

    // Removed and created again: a new identifier, never one handed out before.
    ASSERT_TRUE(f.remove(again, d).ok());
    EXPECT_FALSE(TessarineVolumeAccess::registeredIdentifier(*f.volume, "/d/x"));
    auto recreated = itemOf(f.create("x", ItemType::file, d));
    ASSERT_TRUE(recreated);
    // 16 and 17 have been handed out, so the recreated path gets 18 although its name is the same
    // as before.
    EXPECT_EQ(recreated->id, 18u);
}

// A loop: /a/loop is /a again, as a FAT entry pointing at its ancestor.
void fillLoopingTree(FakeSession& s) {
    s.addDirectory("/a");
    s.addFile("/a/f", "f");
    s.addDirectory("/a/loop");
    s.addFile("/plain", "p");
    std::lock_guard lock(s.mutex);
    // The shared number 5 is what makes the two paths one directory. /plain is given no number on
    // purpose, to cover entries that the file system does not number.
    s.nodes["/a"].identity = s.nodes["/a/loop"].identity = 5;
    s.nodes["/a/f"].identity = 9;
}

// Runs the same tree through a read-only and a writable session. Read-only, an item's identifier
// is the base plus the file system's number, so /a with number 5 becomes kBase + 5; writable, it
// is a path number below the base. In both cases the number in a listing, in the attributes and on
// the item must agree.
TEST(VolumeRegistry, ReadOnlyItemsTakeTheFileSystemsNumbers) {
    constexpr ItemIdentifier kBase = TessarineVolume::kLastingIdentifierBase;
    struct Case {
        bool readOnly;
        bool lasting;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.readOnly ? "read-only" : "writable");
        auto session = std::make_shared<FakeSession>(c.readOnly);
        fillLoopingTree(*session);
        VolumeFixture f(session);
        auto a = f.item("a");
        auto file = f.item("f", a);
        auto loop = f.item("loop", a);
        auto plain = f.item("plain");
        ASSERT_TRUE(a && file && loop && plain);
        EXPECT_LT(plain->id, kBase) << "an entry without a number keeps a path number";
        RecordingPacker packer;
        GetAttributesRequest wanted{};
        ASSERT_TRUE(f.enumerate(a, 0, 0, packer, &wanted).ok());
        ASSERT_EQ(packer.entries.size(), 2u);
        for (const PackedEntry& entry : packer.entries) {
            ASSERT_TRUE(entry.attributes) << entry.name;
            EXPECT_EQ(entry.attributes->fileID, entry.id) << entry.name;
        }
        // The listing comes in name order, "f" before "loop", which is why the entries can be
        // checked by index.
        EXPECT_EQ(packer.entries[0].id, file->id);
        EXPECT_EQ(packer.entries[1].id, loop->id);
        EXPECT_EQ(f.attributes(a).value().fileID, a->id);
        if (c.lasting) {
            EXPECT_EQ(a->id, kBase + 5);
            EXPECT_EQ(file->id, kBase + 9);
            // The loop is the directory it leads to, served by its first path.
            EXPECT_EQ(loop, a);
            EXPECT_EQ(a->path, "/a");
            EXPECT_EQ(f.attributes(loop).value().fileID, a->id);
        } else {
            // Entries move under a writable session: numbers follow paths.
            EXPECT_LT(a->id, kBase);
            EXPECT_LT(file->id, kBase);
            EXPECT_NE(loop, a);
            EXPECT_NE(loop->id, a->id);
        }
    }

    // Another mount of the same storage: the same numbers.
    auto first = std::make_shared<FakeSession>(true), second = std::make_shared<FakeSession>(true);
    fillLoopingTree(*first);
    fillLoopingTree(*second);
    VolumeFixture one(first), two(second);
    // This takes a path number in the second mount alone, so the equal identifiers below cannot
    // come from both mounts having counted the same lookups.
    two.item("plain");
    EXPECT_EQ(one.item("a")->id, two.item("a")->id);
    EXPECT_EQ(one.item("f", one.item("a"))->id, two.item("f", two.item("a"))->id);
}

// However long a walk runs, what the kernel has forgotten leaves no item and
// no snapshot behind, and at most the recently remembered path numbers.
TEST(VolumeRegistry, ReclaimedItemsLeaveBoundedTraces) {
    // Each directory brings four paths, itself and three files, so half the limit in directories
    // makes twice as many paths as the volume remembers. Old numbers are therefore bound to be
    // dropped on the writable pass.
    const int directories = int(TessarineVolume::kListedPathsKept / 2);
    const std::string last = "/d" + std::to_string(directories - 1);
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        auto session = std::make_shared<FakeSession>(readOnly);
        {
            std::lock_guard lock(session->mutex);
            for (int d = 0; d < directories; ++d) {
                std::string dir = "/d" + std::to_string(d);
                session->nodes[dir] = FakeSession::Node{true};
                session->nodes[dir].identity = uint64_t(d + 1);
                // Files are numbered from 100000 in steps of three per directory, so no two share
                // a number: directory 2, file 1 gets 100000 + 2 * 3 + 1 = 100007.
                for (int i = 0; i < 3; ++i)
                    session->nodes[dir + "/f" + std::to_string(i)].identity = uint64_t(100000 + d * 3 + i);
            }
        }
        VolumeFixture f(session);
        RecordingPacker top;
        // Listing the root registers what it shows. The count of paths that are not reclaimed
        // below is the root itself plus any listed entry that is not one of the /d folders.
        ASSERT_TRUE(f.enumerate(f.root(), 0, 0, top).ok());
        // The root and whatever it lists beyond the folders are not walked here.
        const size_t unwalked = 1 + top.entries.size() - size_t(directories);
        for (int d = 0; d < directories; ++d) {
            auto dir = f.item("d" + std::to_string(d));
            ASSERT_TRUE(dir);
            // Partly listed: the listing's snapshot stays for the next call.
            RecordingPacker one(1);
            GetAttributesRequest wanted{};
            ASSERT_TRUE(f.enumerate(dir, 0, 0, one, &wanted).ok());
            EXPECT_TRUE(TessarineVolumeAccess::hasEnumerationSnapshot(*f.volume, dir->path));
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.reclaim(f.item("f" + std::to_string(i), dir)).ok());
            // Forgetting the directory has to drop its half-read snapshot too, since no later call
            // would come to finish it.
            ASSERT_TRUE(f.reclaim(dir).ok());
            EXPECT_FALSE(TessarineVolumeAccess::hasEnumerationSnapshot(*f.volume, dir->path));
        }
        // The one item left is the root.
        EXPECT_EQ(TessarineVolumeAccess::liveItemCount(*f.volume), 1u);
        // The first directory is gone on both passes for different reasons: read-only it needs no
        // record, writable it is among the oldest of the remembered paths.
        EXPECT_FALSE(TessarineVolumeAccess::registeredIdentifier(*f.volume, "/d0"));
        if (readOnly) {
            // The file system's own numbers come back without a record.
            EXPECT_EQ(TessarineVolumeAccess::registeredPathCount(*f.volume), unwalked);
            EXPECT_FALSE(TessarineVolumeAccess::registeredIdentifier(*f.volume, last + "/f0"));
        } else {
            // An upper bound rather than an exact count, because the limit covers the remembered
            // paths on top of those never reclaimed.
            EXPECT_LE(TessarineVolumeAccess::registeredPathCount(*f.volume),
                      unwalked + TessarineVolume::kListedPathsKept);
            const auto kept = TessarineVolumeAccess::registeredIdentifier(*f.volume, last + "/f0");
            ASSERT_TRUE(kept);
            // The last directory walked is recent enough to be remembered, so looking its file up
            // again must give the number still on record and not a new one.
            EXPECT_EQ(f.item("f0", f.item(last.substr(1)))->id, *kept);
        }
    }
}

// Goes past both limits, the path numbers kept from listings and the directories with a kept
// snapshot. Nothing is reclaimed here, so whatever disappears was dropped by the limits alone.
TEST(VolumeRegistry, ListingsKeepBoundedNumbersAndSnapshots) {
    VolumeFixture f;
    const size_t entries = TessarineVolume::kListedPathsKept + 500;
    const size_t directories = TessarineVolume::kCachedDirectories + 20;
    {
        std::lock_guard lock(f.session->mutex);
        f.session->nodes["/big"] = FakeSession::Node{true};
        // Counting from 100000 keeps the names equally long, so name order is also number order
        // and front and back are the oldest and the latest entry.
        for (size_t i = 0; i < entries; ++i)
            f.session->nodes["/big/e" + std::to_string(100000 + i)] = FakeSession::Node{};
        for (size_t d = 0; d < directories; ++d) {
            std::string dir = "/s" + std::to_string(1000 + d);
            f.session->nodes[dir] = FakeSession::Node{true};
            f.session->nodes[dir + "/a"] = FakeSession::Node{};
            f.session->nodes[dir + "/b"] = FakeSession::Node{};
        }
    }
    // Listed and never looked up: the oldest numbers go, the latest still answer lookups.
    auto big = f.item("big");
    RecordingPacker all;
    ASSERT_TRUE(f.enumerate(big, 0, 0, all).ok());
    ASSERT_EQ(all.entries.size(), entries);
    // The extra 2 leaves room for the root and /big, which have live items and do not count as
    // merely listed.
    EXPECT_LE(TessarineVolumeAccess::registeredPathCount(*f.volume), TessarineVolume::kListedPathsKept + 2);
    EXPECT_FALSE(TessarineVolumeAccess::registeredIdentifier(*f.volume, "/big/" + all.entries.front().name));
    // The kernel may look up a name it has just seen in a listing, and must then get the number
    // the listing gave.
    EXPECT_EQ(f.item(all.entries.back().name, big)->id, all.entries.back().id);

    // Partly listed directories: only the latest keep their snapshots.
    std::vector<std::shared_ptr<TessarineItem>> held;
    for (size_t d = 0; d < directories; ++d) {
        held.push_back(f.item("s" + std::to_string(1000 + d)));
        // Taking one of two entries leaves the listing unfinished, and an unfinished listing is
        // what keeps a snapshot.
        RecordingPacker one(1);
        ASSERT_TRUE(f.enumerate(held.back(), 0, 0, one).ok());
    }
    size_t kept = 0;
    // The answer is a bool and adds 0 or 1, so the sum is the number of directories that still
    // have a snapshot.
    for (auto& dir : held) kept += TessarineVolumeAccess::hasEnumerationSnapshot(*f.volume, dir->path);
    EXPECT_EQ(kept, TessarineVolume::kCachedDirectories);
    EXPECT_FALSE(TessarineVolumeAccess::hasEnumerationSnapshot(*f.volume, held.front()->path));
    EXPECT_TRUE(TessarineVolumeAccess::hasEnumerationSnapshot(*f.volume, held.back()->path));
    // A dropped snapshot costs a new listing, nothing else.
    RecordingPacker rest;
    // Cookie 1 continues after the first entry. The snapshot is gone, so the directory is listed
    // anew and the call still answers "b", the second of "a" and "b".
    ASSERT_TRUE(f.enumerate(held.front(), 1, 1, rest).ok());
    ASSERT_EQ(rest.entries.size(), 1u);
    EXPECT_EQ(rest.entries[0].name, "b");
}

// Both items are taken up before the rename. Afterwards the child's record and its path have moved
// from /a/c to /b/c under the same identifier, although the child itself was not named in the
// call.
TEST(VolumeRegistry, RenamingADirectoryMovesWhatIsBelowIt) {
    VolumeFixture f;
    f.session->addDirectory("/a");
    f.session->addFile("/a/c", "c");
    auto a = f.item("a");
    auto c = f.item("c", a);
    ASSERT_TRUE(f.rename(a, f.root(), "b", f.root()).ok());
    EXPECT_EQ(TessarineVolumeAccess::registeredIdentifier(*f.volume, "/b/c"), c->id);
    EXPECT_FALSE(TessarineVolumeAccess::registeredIdentifier(*f.volume, "/a/c"));
    EXPECT_EQ(c->path, "/b/c");
    EXPECT_EQ(a->path, "/b");
    EXPECT_EQ(a->name, "b");
    EXPECT_EQ(f.session->contents("/b/c"), "c");
}

// Follows one directory through complete, partial and failed listings. A cookie is the number of
// entries already delivered, and the verifier tells whether the directory has changed in between.
TEST(VolumeNamespace, EnumerationSnapshotsCookiesAndVerifiers) {
    VolumeFixture f;
    f.session->addDirectory("/ten");
    for (int i = 0; i < 10; ++i) f.session->addFile("/ten/f" + std::to_string(i), "");
    auto dir = f.item("ten");
    int listsBefore = f.session->listCalls;
    // The limit of 4 holds for each call while the entries add up, so three calls pack 4, 4 and 2.
    RecordingPacker packer(4);
    auto first = f.enumerate(dir, 0, 0, packer);
    ASSERT_TRUE(first.ok());
    auto verifier = first.value();
    EXPECT_EQ(f.enumerate(dir, 4, verifier, packer).value(), verifier);
    EXPECT_EQ(f.enumerate(dir, 8, verifier, packer).value(), verifier);
    ASSERT_EQ(packer.entries.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(packer.entries[i].nextCookie, i + 1);
        EXPECT_EQ(packer.entries[i].name, "f" + std::to_string(i));
    }
    // The three calls share one listing of the storage, and the snapshot goes as soon as the last
    // entry has been delivered.
    EXPECT_EQ(f.session->listCalls - listsBefore, 1);
    EXPECT_FALSE(TessarineVolumeAccess::hasEnumerationSnapshot(*f.volume, "/ten"));

    // Cookie 10 of 10: success, nothing packed. Cookie 11: 4506 and the snapshot dropped.
    RecordingPacker all;
    ASSERT_TRUE(f.enumerate(dir, 0, 0, all).ok());
    RecordingPacker partial(3);
    // Stops after 3 of 10 entries so that there is a snapshot for the bad cookie to drop; without
    // it the later check would prove nothing.
    ASSERT_TRUE(f.enumerate(dir, 0, 0, partial).ok());
    EXPECT_TRUE(TessarineVolumeAccess::hasEnumerationSnapshot(*f.volume, "/ten"));
    RecordingPacker none;
    auto past = f.enumerate(dir, 11, verifier, none);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), FSError::invalidDirectoryCookie());
    EXPECT_EQ(past.error().code, 4506);
    EXPECT_FALSE(TessarineVolumeAccess::hasEnumerationSnapshot(*f.volume, "/ten"));
    EXPECT_TRUE(f.logged("cookie 11 beyond 10 entries"));
    auto end = f.enumerate(dir, 10, verifier, none);
    ASSERT_TRUE(end.ok());
    EXPECT_TRUE(none.entries.empty());

    // A creation while an enumeration is in progress: the next call lists again
    // and answers a verifier one higher.
    RecordingPacker again(3);
    ASSERT_TRUE(f.enumerate(dir, 0, 0, again).ok());
    int lists = f.session->listCalls;
    ASSERT_TRUE(f.create("new", ItemType::file, dir).ok());
    // Read again after the create, so that any listing the create makes for itself is not charged
    // to the enumeration.
    lists = f.session->listCalls;
    auto next = f.enumerate(dir, 3, verifier, again);
    EXPECT_EQ(next.value(), verifier + 1);
    EXPECT_EQ(f.session->listCalls, lists + 1);
}

TEST(VolumeNamespace, LargeDirectoryCostsOneListPerEnumeration) {
    VolumeFixture f;
    f.session->addDirectory("/big");
    {
        std::lock_guard lock(f.session->mutex);
        for (int i = 0; i < 10000; ++i) f.session->nodes["/big/e" + std::to_string(100000 + i)] = FakeSession::Node{};
    }
    auto dir = f.item("big");
    int before = f.session->listCalls;
    RecordingPacker packer(300);
    DirectoryCookie cookie = 0;
    DirectoryVerifier verifier = 0;
    // With 300 entries a call, 33 calls give 9900 and the 34th the last 100. Each call passes on
    // the verifier and the last cookie it was given, and all 34 have to be served from one
    // listing.
    for (;;) {
        auto r = f.enumerate(dir, cookie, verifier, packer);
        ASSERT_TRUE(r.ok());
        verifier = r.value();
        // The empty check comes first because back() on an empty vector is undefined.
        if (packer.entries.empty() || packer.entries.back().nextCookie == 10000) break;
        cookie = packer.entries.back().nextCookie;
    }
    EXPECT_EQ(packer.entries.size(), 10000u);
    EXPECT_EQ(f.session->listCalls - before, 1);
}

TEST(VolumeNamespace, NamesAndRefusals) {
    VolumeFixture f;
    f.session->addDirectory("/sub");
    f.session->addFile("/ReadMe.txt", "r");
    auto sub = f.item("sub");
    struct Case {
        std::string name;
        int error;
    } cases[] = {{"", EINVAL}, {".", EINVAL}, {"..", EINVAL}, {"a/b", EINVAL}, {std::string(256, 'n'), ENAMETOOLONG}};
    for (auto& c : cases) {
        auto r = f.create(c.name, ItemType::file, sub);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(isPOSIX(r.error(), c.error)) << c.name << " " << r.error().code;
    }
    // 255 bytes is the longest name accepted; the 256 in the table above is the first one refused.
    EXPECT_TRUE(f.create(std::string(255, 'n'), ItemType::file, sub).ok());
    // The byte 0xFF cannot occur in UTF-8, so the name is refused for its bytes, not for its
    // length.
    EXPECT_TRUE(isPOSIX(f.create("a.txt\xff", ItemType::file, sub).error(), EINVAL));

    int n = 0;
    // No trash folder at the root: the macOS name and the freedesktop ones.
    for (std::string name : {".trashes", ".Trashes", ".TRASHES", ".Trash", ".trash", ".Trash-0", ".Trash-1000"}) {
        auto r = f.create(name, ItemType::directory);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(isPOSIX(r.error(), EPERM)) << name;
        // Each name gets a folder of its own, t0, t1 and so on. In a shared one ".trashes" and
        // ".Trashes" would collide, as names that differ only in case count as existing.
        auto other = f.create("t" + std::to_string(n++), ItemType::directory, sub);
        EXPECT_TRUE(f.create(name, ItemType::directory, other.value().item).ok()) << name;
    }
    EXPECT_TRUE(f.logged("refused to create .trashes at the root: this volume has no trash"));
    EXPECT_TRUE(f.logged("refused to create .Trash-1000 at the root: this volume has no trash"));
    // Near misses are allowed at the root: the numbered form needs digits after the dash, and the
    // plain form needs the exact word with its dot.
    for (std::string name : {".Trash-", ".Trash-x", ".Trashy", "Trash"})
        EXPECT_TRUE(f.create(name, ItemType::directory).ok()) << name;

    auto found = f.lookup("README.TXT");
    ASSERT_TRUE(found.ok());
    // The lookup ignores case but answers the stored spelling, which is the one the kernel should
    // show.
    EXPECT_EQ(found.value().name.bytes(), "ReadMe.txt");
    EXPECT_TRUE(isPOSIX(f.create("readme.TXT", ItemType::file).error(), EEXIST));
    EXPECT_TRUE(isPOSIX(f.lookup("missing").error(), ENOENT));
    EXPECT_TRUE(isPOSIX(f.create("sym", ItemType::symlink, sub).error(), ENOTSUP));

    // The volume answers through a reply callback; the helper hands one in and returns what it
    // received.
    auto link = answer<ItemAndName>([&](Reply<ItemAndName> r) {
        f.volume->createSymbolicLink(FileName::fromString("l"), sub, {}, FileName::fromString("x"), r);
    });
    EXPECT_TRUE(isPOSIX(link.error(), ENOTSUP));
    auto hard = answer<FileName>(
        [&](Reply<FileName> r) { f.volume->createLink(found.value().item, FileName::fromString("h"), sub, r); });
    EXPECT_TRUE(isPOSIX(hard.error(), ENOTSUP));
    auto readLink = answer<FileName>([&](Reply<FileName> r) { f.volume->readSymbolicLink(found.value().item, r); });
    // Reading a link that is an ordinary file is an invalid argument, as with readlink, whereas
    // making links is unsupported.
    EXPECT_TRUE(isPOSIX(readLink.error(), EINVAL));

    EXPECT_TRUE(isPOSIX(f.remove(f.root()).error(), EPERM));
    // Reclaiming the root succeeds, unlike removing it, as it concerns the kernel's hold on the
    // item and not the folder.
    EXPECT_TRUE(f.reclaim(f.root()).ok());
    // The folder holds the long-named file and the t folders from above, so it cannot go.
    EXPECT_TRUE(isPOSIX(f.remove(sub).error(), ENOTEMPTY));
}

// An exact spelling wins over a match that ignores case, so each of the two names reaches its own
// item and its own bytes.
TEST(VolumeNamespace, NamesDifferingOnlyInCaseStayTwoItems) {
    VolumeFixture f;
    f.session->addFile("/Readme", "lower");
    f.session->addFile("/README", "upper");
    auto a = f.item("Readme");
    auto b = f.item("README");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
    std::string text;
    ASSERT_TRUE(f.read(a, 0, 100, &text).ok());
    EXPECT_EQ(text, "lower");
    ASSERT_TRUE(f.read(b, 0, 100, &text).ok());
    EXPECT_EQ(text, "upper");
    // A spelling that neither has finds one of them.
    auto other = f.lookup("readme");
    // Which of the two is found is left open; the test asks just that the lookup succeeds.
    ASSERT_TRUE(other.ok());
    RecordingPacker packer;
    ASSERT_TRUE(f.enumerate(f.root(), 0, 0, packer).ok());
    int count = 0;
    for (auto& e : packer.entries) count += (e.name == "Readme" || e.name == "README");
    EXPECT_EQ(count, 2);
}

// A read-only volume answers lookups of listed spellings from the listing
// without asking the engine; every answer is the writable volume's.
TEST(VolumeNamespace, ReadOnlyLookupsAnswerFromTheListing) {
    auto fill = [](FakeSession& s) {
        s.addDirectory("/Docs");
        s.addFile("/Readme", "lower");
        s.addFile("/README", "upper");
        s.addFile("/ReadMe.txt", "text");
    };
    auto writable = std::make_shared<FakeSession>();
    auto readOnly = std::make_shared<FakeSession>(true);
    fill(*writable);
    fill(*readOnly);
    VolumeFixture w(writable), r(readOnly);
    RecordingPacker listedW, listedR;
    ASSERT_TRUE(w.enumerate(w.root(), 0, 0, listedW).ok());
    ASSERT_TRUE(r.enumerate(r.root(), 0, 0, listedR).ok());
    // Taken after both listings, so that the difference counts lookups alone.
    const int statsBefore = readOnly->statCalls;
    for (const char* name : {"Docs", "Readme", "README", "ReadMe.txt"}) {
        auto a = w.lookup(name);
        auto b = r.lookup(name);
        ASSERT_TRUE(a.ok() && b.ok()) << name;
        EXPECT_EQ(a.value().name.string(), b.value().name.string()) << name;
    }
    // Four exact spellings were looked up and the engine was not asked once.
    EXPECT_EQ(readOnly->statCalls, statsBefore);
    // Other spellings, and names the listing lacks, still ask the engine.
    for (const char* name : {"docs", "readme.TXT", "missing"}) {
        auto a = w.lookup(name);
        auto b = r.lookup(name);
        // The writable volume serves as the reference: success or failure must agree first, and
        // the stored spelling is compared where both succeed.
        ASSERT_EQ(a.ok(), b.ok()) << name;
        if (a.ok()) {
            EXPECT_EQ(a.value().name.string(), b.value().name.string()) << name;
        }
    }
    EXPECT_GT(readOnly->statCalls, statsBefore);
}

// A damaged entry stays in its listing, where nothing after it goes missing,
// and answers an I/O error, logged once by the file system and never per stat.
TEST(VolumeNamespace, DamagedEntriesAreListedAndAnswerIOErrors) {
    const auto damaged = StorageEntry::Attributes{StorageEntry::Attributes::kDamaged};
    for (bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        auto session = std::make_shared<FakeSession>(readOnly);
        session->addFile("/a", "a");
        session->addFile("/bad", "b", damaged);
        session->addFile("/z", "z");
        VolumeFixture f(session);
        RecordingPacker packer;
        GetAttributesRequest wanted{};
        // Attributes are requested for every entry, so a missing set on "bad" comes from the
        // damage and not from the request.
        ASSERT_TRUE(f.enumerate(f.root(), 0, 0, packer, &wanted).ok());
        std::vector<std::string> names;
        for (const PackedEntry& entry : packer.entries) {
            names.push_back(entry.name);
            // Without attributes the kernel has to look the name up to stat it.
            EXPECT_EQ(entry.attributes.has_value(), entry.name != "bad") << entry.name;
        }
        EXPECT_EQ(names, (std::vector<std::string>{"a", "bad", "z"}));
        size_t linesBefore = f.lines.size();
        for (int i = 0; i < 3; ++i) {
            auto r = f.lookup("bad");
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(isPOSIX(r.error(), EIO));
        }
        // Three failed lookups must add no log line, or a program that keeps asking for the name
        // would flood the log.
        EXPECT_EQ(f.lines.size(), linesBefore);
        EXPECT_TRUE(f.item("z"));
    }

    // An item taken up before the damage showed.
    VolumeFixture f;
    f.session->addFile("/f", "f");
    auto item = f.item("f");
    {
        std::lock_guard lock(f.session->mutex);
        // The mark is set straight on the node after the lookup, so the item is already live and
        // its next use has to notice the damage.
        f.session->nodes["/f"].attributes = damaged;
    }
    auto attributes = f.attributes(item);
    ASSERT_FALSE(attributes.ok());
    EXPECT_TRUE(isPOSIX(attributes.error(), EIO));
    auto opened = f.open(item, kOpenModeRead);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(isPOSIX(opened.error(), EIO));
}

// Goes through refused renames first and successful ones after, since each refusal has to leave
// the tree as it was for the next step.
TEST(VolumeNamespace, RenameKeepsTheTargetUntilTheSourceIsInPlace) {
    VolumeFixture f;
    f.session->addDirectory("/d");
    f.session->addFile("/d/src", "source");
    f.session->addFile("/d/dst", "target");
    f.session->addDirectory("/d/full");
    f.session->addFile("/d/full/x", "");
    f.session->addDirectory("/d/empty");
    auto d = f.item("d");
    auto src = f.item("src", d);
    auto dst = f.item("dst", d);

    // The engine refuses the move: the target is intact.
    f.session->failRenameFrom.insert("/d/src");
    auto refused = f.rename(src, d, "dst", d, dst);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(f.session->contents("/d/dst"), "target");
    EXPECT_EQ(f.session->contents("/d/src"), "source");
    // src, dst, full and empty: the refused move has left no extra file in the folder.
    EXPECT_EQ(f.session->list("/d").size(), 4u);
    // Without this the later renames of src would still be refused by the fake.
    f.session->failRenameFrom.clear();

    // A file never replaces a directory, nor a directory a file; a full directory stays.
    auto full = f.item("full", d);
    auto empty = f.item("empty", d);
    // The error names what the target is: EISDIR for a file onto a directory, ENOTDIR for a
    // directory onto a file, ENOTEMPTY for a directory onto one that has entries.
    EXPECT_TRUE(isPOSIX(f.rename(src, d, "full", d, full).error(), EISDIR));
    EXPECT_TRUE(isPOSIX(f.rename(empty, d, "dst", d, dst).error(), ENOTDIR));
    auto sub = f.item("x", full);
    EXPECT_TRUE(isPOSIX(f.rename(f.item("empty", d), d, "full", d, full).error(), ENOTEMPTY));

    // Onto an existing file: the source's bytes under the target's name, nothing left aside.
    uint64_t version = f.volume->directoryVersion("/d");
    ASSERT_TRUE(f.rename(src, d, "dst", d, dst).ok());
    EXPECT_EQ(f.session->contents("/d/dst"), "source");
    EXPECT_FALSE(f.session->has("/d/src"));
    EXPECT_GT(f.volume->directoryVersion("/d"), version);
    {
        std::lock_guard lock(f.session->mutex);
        // The target was not open, so no aside file has to outlive the rename.
        for (auto& [path, node] : f.session->nodes) EXPECT_EQ(path.find("replaced"), std::string::npos) << path;
        EXPECT_EQ(f.session->nodes.size(), 6u);  // root, /d, dst, full, full/x and empty
    }
    // The identifier follows the moved file: the target's path now answers the source's number.
    EXPECT_EQ(TessarineVolumeAccess::registeredIdentifier(*f.volume, "/d/dst"), src->id);

    // Case-only rename in one directory: one version step.
    version = f.volume->directoryVersion("/d");
    // No replaced item is passed. "DST" matches "dst" when case is ignored, but that is the source
    // itself, so the rename must not be refused as already existing.
    ASSERT_TRUE(f.rename(src, d, "DST", d).ok());
    // Source and target folder are the same here, and the change is counted once and not once for
    // each side.
    EXPECT_EQ(f.volume->directoryVersion("/d"), version + 1);
    EXPECT_TRUE(f.session->has("/d/DST"));
}

TEST(VolumeCapabilities, StatisticsAndFileSizeBits) {
    auto fat = std::make_shared<FakeSession>(false, FakeSession::FileSystemType::fat32);
    VolumeFixture f(fat);
    // FAT32 stores a file's size in 32 bits; the other two types report 63, the range of a signed
    // 64-bit size.
    EXPECT_EQ(f.volume->maximumFileSizeInBits(), 32);
    for (auto type : {FakeSession::FileSystemType::exFAT, FakeSession::FileSystemType::ntfs}) {
        VolumeFixture other(std::make_shared<FakeSession>(false, type));
        EXPECT_EQ(other.volume->maximumFileSizeInBits(), 63);
    }

    auto container = std::make_shared<FakeSession>(false, FakeSession::FileSystemType::exFAT);
    container->usable = 3ull << 30;
    container->used = 1ull << 30;
    VolumeFixture g(container);
    auto s = g.volume->volumeStatistics();
    // usable counts as free space and used comes on top: 3 GiB + 1 GiB = 4 GiB, which is 1048576
    // blocks of 4096 bytes, and the free 3 GiB are 786432.
    EXPECT_EQ(s.totalBlocks, 1048576u);
    EXPECT_EQ(s.freeBlocks, 786432u);
    EXPECT_EQ(s.availableBlocks, 786432u);
    EXPECT_EQ(s.blockSize, 4096u);
    EXPECT_EQ(s.ioSize, 1048576u);

    // An archive, and any storage before activation, reports its file's
    // size as total and used (df leaves out a size of 0).
    char path[] = "/tmp/tessarine-volstat-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_EQ(ftruncate(fd, 12345), 0);
    // Just the path is needed from here on; the file has to stay on disk until the unlink at the
    // end, as both volumes below take their size from it.
    close(fd);
    auto archive =
        std::make_shared<FakeSession>(true, FakeSession::FileSystemType::tvArchive, FakeSession::Kind::archive);
    VolumeFixture a(archive, tessarine::fsextension::PathSource{path});
    auto as = a.volume->volumeStatistics();
    // 12345 / 4096 is a little over 3, and the part block counts as a whole one, so 4.
    EXPECT_EQ(as.totalBlocks, 4u);
    // Both counts are unsigned, so a sum of 0 shows that neither reports free space.
    EXPECT_EQ(as.freeBlocks + as.availableBlocks, 0u);
    EXPECT_EQ(as.blockSize, 4096u);
    EXPECT_EQ(a.volume->requestedMountOptions(), kMountOptionReadOnly);
    EXPECT_EQ(g.volume->requestedMountOptions(), 0u);

    // The last argument leaves the volume unactivated, so the statistics come from the file at the
    // path and not from the session.
    VolumeFixture idle(std::make_shared<FakeSession>(), tessarine::fsextension::PathSource{path}, false);
    auto is = idle.volume->volumeStatistics();
    EXPECT_EQ(is.totalBlocks, 4u);
    EXPECT_EQ(is.freeBlocks + is.availableBlocks, 0u);
    EXPECT_EQ(idle.volume->maximumFileSizeInBits(), 63);
    EXPECT_TRUE(idle.logged("query volumeStatistics (session open: false)"));
    unlink(path);
}

}  // namespace
}  // namespace fsextension_test
