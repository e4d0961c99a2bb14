/*
 * Exercises the table of storage grants, first directly and then through the mounted memory that
 * gives access to one. A grant lets one process, named by its token, make one described file
 * operation before a deadline, and freezes a set of nodes meanwhile. The tests issue grants, feed
 * in events and compare the answer: allow for the granted call, refuse for one that clashes with a
 * grant or comes from a fenced process, noVerdict when no entry is concerned. Time is passed in as
 * a number, so expiry is tested without waiting.
 */
#include <gtest/gtest.h>

#include <string>

#include "guard/runtime/mounted_memory.h"
#include "guard/runtime/operation_grants.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

using GrantAction = StorageGuardOperationSpec::Action;
using Verdict = StorageGuardOperationVerdict;

// Grants issued here end at 15'000'000'000: a call at 14'999'999'999 is still allowed, one at
// 15'000'000'000 is refused.
constexpr uint64_t kIssuedAt = 5'000'000'000ull;

// Only the second value varies, so two test nodes are equal exactly when their numbers are. The
// first two values are what involves(7, 10) asks for below.
StorageGuardNodeID grantNode(uint64_t inode) { return {7, inode, 0, 0}; }
// A process token must be 32 bytes long; issue turns down one of 31.
std::vector<uint8_t> token(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

// /r (1) / top (2) / dir (3) / x.tvc (10); trash at /r/top/trash (4); rename target /r/top/dir/y.tvc.
struct GrantWorld {
    // The folders from the root down to the file's parent. They are frozen with the file, since
    // renaming any of them would move the file's path.
    StorageGuardNodeSet chain{grantNode(1), grantNode(2), grantNode(3)};

    // A delete leaves both destination fields unset; trash names only the target folder, while
    // rename names the full target path as well as its parent.
    StorageGuardOperationSpec spec(GrantAction action) const {
        StorageGuardOperationSpec spec;
        spec.action = action;
        spec.sourcePath = "/r/top/dir/x.tvc";
        spec.source = grantNode(10);
        spec.sourceParent = grantNode(3);
        if (action == GrantAction::trash) {
            spec.destinationPath = "/r/top/trash";
            spec.destinationParent = grantNode(4);
        } else if (action == GrantAction::rename) {
            spec.destinationPath = "/r/top/dir/y.tvc";
            spec.destinationParent = grantNode(3);
        }
        return spec;
    }
    // Being a set, it absorbs duplicates: a rename within folder 3 yields {1, 2, 3, 10}, the same
    // as a delete, while trash adds node 4.
    StorageGuardNodeSet frozen(const StorageGuardOperationSpec& spec) const {
        StorageGuardNodeSet set = chain;
        set.insert(spec.source);
        if (spec.destinationParent) set.insert(*spec.destinationParent);
        if (spec.replacement) set.insert(*spec.replacement);
        return set;
    }
};

// The path argument changes the text alone. The nodes stay 10 and 3, so a test that wants an
// unrelated file must also replace source and sourceParent.
StorageGuardOperationEvent unlinkEvent(uint8_t peer, std::string path = "/r/top/dir/x.tvc") {
    StorageGuardOperationEvent event;
    event.peer = token(peer);
    event.deleting = true;
    event.source = grantNode(10);
    event.sourcePath = std::move(path);
    event.sourceParent = grantNode(3);
    event.regularSource = true;
    return event;
}

// Describes the destination as a folder plus a new name, the form for a target that does not exist
// yet. The existing-target form is built by hand in the table test.
StorageGuardOperationEvent renameEvent(uint8_t peer, StorageGuardNodeID parent, std::string name) {
    StorageGuardOperationEvent event;
    event.peer = token(peer);
    event.source = grantNode(10);
    event.sourcePath = "/r/top/dir/x.tvc";
    event.destinationParent = parent;
    event.destinationName = std::move(name);
    event.regularSource = true;
    return event;
}

TEST(StorageGuardOperationGrants, MatchesEachEventAgainstTheFirstCandidate) {
    const GrantWorld world;
    const Uuid owner = randomUuid();
    struct Row {
        const char* name;
        GrantAction action;
        StorageGuardOperationEvent event;
        uint64_t at;
        Verdict verdict;
    };
    // Node 2 lies in the frozen chain above the file, so process 9 must be refused although it
    // never touches node 10.
    StorageGuardOperationEvent otherFolderAbove = renameEvent(9, grantNode(1), "moved");
    otherFolderAbove.source = grantNode(2);
    otherFolderAbove.sourcePath = "/r/top";
    // Switches to the other destination form: a full path plus the node already there. The folder
    // is the granted one, so the replaced file is what sets this row apart from the allowed trash
    // row.
    StorageGuardOperationEvent ontoExisting = renameEvent(1, grantNode(4), "x.tvc");
    ontoExisting.destinationParent.reset();
    ontoExisting.destinationName.reset();
    ontoExisting.destinationPath = "/r/top/trash/x.tvc";
    ontoExisting.replacement = grantNode(20);
    // Nodes 10 and 3 still match while the path text differs, and the call is allowed: the parent
    // is recognised by node, not by spelling.
    StorageGuardOperationEvent throughAnotherPath = unlinkEvent(1, "/r/alias/x.tvc");
    // Path, file and parent all have to differ here; with node 10 left in place the event would
    // touch the grant and be refused.
    StorageGuardOperationEvent unrelated = unlinkEvent(9, "/r/elsewhere/z.tvc");
    unrelated.source = grantNode(30);
    unrelated.sourceParent = grantNode(31);
    const Row rows[] = {
        {"unlink just before expiry", GrantAction::delete_, unlinkEvent(1), kIssuedAt + 9'999'999'999ull,
         Verdict::allow},
        {"unlink at expiry", GrantAction::delete_, unlinkEvent(1), kIssuedAt + 10'000'000'000ull, Verdict::refuse},
        {"unlink through another path to the parent", GrantAction::delete_, throughAnotherPath, kIssuedAt,
         Verdict::allow},
        {"rename against a delete grant", GrantAction::delete_, renameEvent(1, grantNode(3), "y.tvc"), kIssuedAt,
         Verdict::refuse},
        {"unlink by another process", GrantAction::delete_, unlinkEvent(2), kIssuedAt, Verdict::refuse},
        {"trash under another name", GrantAction::trash, renameEvent(1, grantNode(4), "x 2.tvc"), kIssuedAt,
         Verdict::allow},
        {"trash as ..", GrantAction::trash, renameEvent(1, grantNode(4), ".."), kIssuedAt, Verdict::refuse},
        {"trash onto an existing file", GrantAction::trash, ontoExisting, kIssuedAt, Verdict::refuse},
        {"trash into another folder", GrantAction::trash, renameEvent(1, grantNode(5), "x.tvc"), kIssuedAt,
         Verdict::refuse},
        {"rename as granted", GrantAction::rename, renameEvent(1, grantNode(3), "y.tvc"), kIssuedAt, Verdict::allow},
        {"rename to another name", GrantAction::rename, renameEvent(1, grantNode(3), "z.tvc"), kIssuedAt,
         Verdict::refuse},
        {"another process renames a folder above", GrantAction::delete_, otherFolderAbove, kIssuedAt, Verdict::refuse},
        {"an unrelated unlink", GrantAction::delete_, unrelated, kIssuedAt, Verdict::noVerdict},
    };
    // Each row gets its own table, because an allowed call consumes its entry and would change the
    // answer for the next row.
    for (const Row& row : rows) {
        StorageGuardOperationGrants grants;
        const auto spec = world.spec(row.action);
        ASSERT_TRUE(grants.issue(owner, token(1), spec, world.frozen(spec), kIssuedAt)) << row.name;
        EXPECT_EQ(grants.match(row.event, row.at), row.verdict) << row.name;
    }
}

TEST(StorageGuardOperationGrants, AllowsOneFittingCallThenFencesItsProcess) {
    const GrantWorld world;
    const Uuid owner = randomUuid();
    StorageGuardOperationGrants grants;
    const auto spec = world.spec(GrantAction::delete_);
    const auto entry = grants.issue(owner, token(1), spec, world.frozen(spec), kIssuedAt);
    ASSERT_TRUE(entry);
    // Two identical calls at the same time get different answers, so match changes the entry: the
    // first fitting call uses it up.
    EXPECT_EQ(grants.match(unlinkEvent(1), kIssuedAt), Verdict::allow);
    EXPECT_EQ(grants.match(unlinkEvent(1), kIssuedAt), Verdict::refuse);  // consumed
    // A consumed entry stays in the table and still covers its nodes until it is revoked or
    // removed.
    EXPECT_TRUE(grants.involves(7, 10));

    // Revoked, the entry allows nothing to its process and says nothing to others.
    grants.revoke(entry->id, owner);
    // A file outside the frozen set, so the refusal can only come from the process being fenced.
    // Changing nothing but the peer then gives noVerdict.
    StorageGuardOperationEvent elsewhere = unlinkEvent(1, "/r/elsewhere/z.tvc");
    elsewhere.source = grantNode(30);
    elsewhere.sourceParent = grantNode(31);
    EXPECT_EQ(grants.match(elsewhere, kIssuedAt), Verdict::refuse);
    elsewhere.peer = token(2);
    EXPECT_EQ(grants.match(elsewhere, kIssuedAt), Verdict::noVerdict);
    // This targets node 10 itself. Under a live grant another process is refused here, as the
    // table test shows; revocation releases the nodes.
    StorageGuardOperationEvent aboveByOther = unlinkEvent(2);
    EXPECT_EQ(grants.match(aboveByOther, kIssuedAt), Verdict::noVerdict);

    // A wrong owner must get an empty optional. An optional holding false would count as true here
    // and fail the check.
    EXPECT_FALSE(grants.remove(entry->id, randomUuid()));
    EXPECT_EQ(grants.remove(entry->id, owner), std::optional<bool>(true));
    EXPECT_TRUE(grants.entries().empty());
}

TEST(StorageGuardOperationGrants, IssueKeepsItsInvariants) {
    const GrantWorld world;
    const Uuid owner = randomUuid();
    const auto spec = world.spec(GrantAction::delete_);
    StorageGuardOperationGrants grants;
    ASSERT_TRUE(grants.issue(owner, token(1), spec, world.frozen(spec), kIssuedAt));
    EXPECT_FALSE(grants.issue(owner, token(1), world.spec(GrantAction::rename),
                              world.frozen(world.spec(GrantAction::rename)), kIssuedAt))
        << "one entry per process";
    // A new process does not help, because node 10 is already held by the first entry.
    EXPECT_FALSE(grants.issue(owner, token(2), spec, world.frozen(spec), kIssuedAt)) << "source already frozen";

    StorageGuardOperationGrants fresh;
    // The frozen set has to contain the source's parent, so dropping node 3 makes issue fail.
    StorageGuardNodeSet lacking = world.frozen(spec);
    lacking.erase(spec.sourceParent);
    EXPECT_FALSE(fresh.issue(owner, token(1), spec, lacking, kIssuedAt));
    EXPECT_FALSE(fresh.issue(owner, std::vector<uint8_t>(31, 1), spec, world.frozen(spec), kIssuedAt));
    // Adding the lifetime of 10'000'000'000 to this time gives UINT64_MAX + 1, which would wrap to
    // 0, so no grant is given.
    EXPECT_FALSE(fresh.issue(owner, token(1), spec, world.frozen(spec), UINT64_MAX - 9'999'999'999ull));
    // Reaching the full count also shows that the three failed calls above took no slot. All these
    // entries share folders 1, 2 and 3, so only the source must be unique.
    for (uint64_t i = 0; i < StorageGuardOperationGrants::kMaximumEntries; ++i) {
        StorageGuardOperationSpec other = spec;
        other.source = grantNode(1000 + i);
        other.sourcePath = "/r/top/dir/" + std::to_string(i) + ".tvc";
        std::vector<uint8_t> peer(32, 0);
        peer[0] = uint8_t(i);
        peer[1] = 1;
        ASSERT_TRUE(fresh.issue(owner, peer, other, world.frozen(other), kIssuedAt)) << i;
    }
    // Process and source are both new to this table, which leaves the entry limit as the reason
    // for refusal.
    EXPECT_FALSE(fresh.issue(owner, token(1), spec, world.frozen(spec), kIssuedAt));
}

// Events that concern no entry are passed over without a scan: whatever an
// entry adds, removal or revocation takes away, and no entry is overlooked.
TEST(StorageGuardOperationGrants, AFullTableAnswersEachEntrysOwnEventsOnly) {
    const Uuid owner = randomUuid();
    StorageGuardOperationGrants grants;
    std::vector<Uuid> ids;
    // Overwriting the second byte keeps these processes apart from plain tokens: entry 9 is 9, 1,
    // 9, ..., so token(9) belongs to no entry.
    auto entryEvent = [](uint64_t i) {
        StorageGuardOperationEvent event = unlinkEvent(uint8_t(i), "/r/" + std::to_string(i) + "/x.tvc");
        event.peer[1] = 1;
        event.source = grantNode(1000 + i);
        event.sourceParent = grantNode(2000 + i);
        return event;
    };
    for (uint64_t i = 0; i < StorageGuardOperationGrants::kMaximumEntries; ++i) {
        const StorageGuardOperationEvent event = entryEvent(i);
        // The action keeps its default, which admits a delete: the last entry's unlink is allowed
        // below.
        StorageGuardOperationSpec spec;
        spec.sourcePath = *event.sourcePath;
        spec.source = event.source;
        spec.sourceParent = *event.sourceParent;
        const auto entry =
            grants.issue(owner, event.peer, spec, {spec.source, spec.sourceParent, grantNode(1)}, kIssuedAt);
        ASSERT_TRUE(entry) << i;
        ids.push_back(entry->id);
    }
    EXPECT_EQ(grants.match(unlinkEvent(9, "/r/elsewhere/z.tvc"), kIssuedAt), Verdict::noVerdict);
    // Node 1 is in the frozen set of every entry, so a stranger moving it is refused.
    StorageGuardOperationEvent commonFolder = renameEvent(9, grantNode(5), "moved");
    commonFolder.source = grantNode(1);
    commonFolder.sourcePath = "/r";
    commonFolder.regularSource = false;
    EXPECT_EQ(grants.match(commonFolder, kIssuedAt), Verdict::refuse);

    const uint64_t last = StorageGuardOperationGrants::kMaximumEntries - 1;
    EXPECT_EQ(grants.match(entryEvent(last), kIssuedAt), Verdict::allow);
    ASSERT_EQ(grants.remove(ids[last], owner), std::optional<bool>(true));
    // The same call was allowed a moment ago; after removal neither its process nor its nodes are
    // remembered.
    EXPECT_EQ(grants.match(entryEvent(last), kIssuedAt), Verdict::noVerdict);
    grants.revoke(ids[0], owner);
    // An all-zero token differs from entry 0's process in the second byte alone, so the fence does
    // not apply. The next event sets that byte and is refused.
    EXPECT_EQ(grants.match(unlinkEvent(0, "/r/elsewhere/z.tvc"), kIssuedAt), Verdict::noVerdict);
    StorageGuardOperationEvent fencedElsewhere = unlinkEvent(0, "/r/elsewhere/z.tvc");
    fencedElsewhere.peer[1] = 1;
    EXPECT_EQ(grants.match(fencedElsewhere, kIssuedAt), Verdict::refuse);
    StorageGuardOperationEvent expiredElsewhere = unlinkEvent(1, "/r/elsewhere/z.tvc");
    expiredElsewhere.peer[1] = 1;
    // While its grant is live, a process may act on unrelated files without a verdict. One unit
    // later the grant has expired and the same event is refused.
    EXPECT_EQ(grants.match(expiredElsewhere, kIssuedAt + 9'999'999'999ull), Verdict::noVerdict);
    EXPECT_EQ(grants.match(expiredElsewhere, kIssuedAt + 10'000'000'000ull), Verdict::refuse)
        << "expired, an entry fences its process";
}

TEST(StorageGuardMountedMemory, NoPermitOpensAProtectedNode) {
    const GrantWorld world;
    StorageGuardMountedMemory memory;
    const auto spec = world.spec(GrantAction::delete_);
    // The callback's result is handed back, so a failed issue stops the test here.
    ASSERT_TRUE(memory.withOperations([&](StorageGuardOperationGrants& grants) {
        return grants.issue(randomUuid(), token(1), spec, world.frozen(spec), kIssuedAt).has_value();
    }));
    auto snapshot = std::make_shared<StorageGuardMountedSnapshot>();
    snapshot->directories.insert(grantNode(3));
    memory.publish(snapshot);
    // Process 1 holds a live grant, but for deleting node 10. It gives no right to move the
    // published directory 3, and the refused attempt leaves the grant usable for the unlink that
    // follows.
    StorageGuardOperationEvent parentRename = renameEvent(1, grantNode(2), "moved");
    parentRename.source = grantNode(3);
    EXPECT_EQ(memory.authorizeManaged(parentRename, kIssuedAt), Verdict::refuse);
    EXPECT_EQ(memory.authorizeManaged(unlinkEvent(1), kIssuedAt), Verdict::allow);

    // A mount or unmount revokes, and the generation saturates.
    memory.invalidateOperations();
    EXPECT_EQ(memory.authorizeManaged(unlinkEvent(1), kIssuedAt), Verdict::refuse);
    // One issue, one publish and one invalidation leave the count at 1, so only the invalidation
    // has raised it.
    EXPECT_EQ(memory.operationGeneration(), 1u);
}

}  // namespace
}  // namespace tessarine
