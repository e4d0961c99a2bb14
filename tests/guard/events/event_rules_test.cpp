/*
 * Builds guard messages by hand, delivers them through a recording event service and compares the
 * answer, the offered notices and the audit lines with what the rules should give. The fixture
 * publishes a storage, a reader file and the folder holding them as the index; the files under
 * /home/u/Other stay outside it and are judged by name and by the closed-storage switch. That
 * switch and the notice gate are state of the service, so a test sets them before it delivers. A
 * second fixture starts the service before it is ready for control, when the same messages pass.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/guard/events/recording_event_service.h"

namespace tessarine::testing {
namespace {

using Reason = StorageGuardDenialNotice::Reason;
using namespace guard_event;
using Kind = GuardEventKind;

constexpr uint32_t kUser = 1000;
// All ones is what Linux reports as the login uid of a process that no login session started, such
// as a daemon. It means "no user" and must not be taken for a uid.
constexpr uint32_t kUnsetAuditID = 0xFFFFFFFF;

// Device and birth time are the same for each file built here, so the inode alone tells two files
// apart. A new test file needs a number of its own, or it is taken for an existing one.
GuardEventFile regularFile(std::string path, uint64_t inode) {
    GuardEventFile file;
    file.path = std::move(path);
    file.device = 0x10302;
    file.inode = inode;
    file.mode = S_IFREG | 0644;
    file.birthSeconds = 1700000000;
    file.birthNanoseconds = 5;
    return file;
}

// The mode is replaced as a whole, not added to: S_IFDIR (0040000) combined with the S_IFREG
// (0100000) already there would give 0140000, which is a socket.
GuardEventFile directoryFile(std::string path, uint64_t inode) {
    GuardEventFile file = regularFile(std::move(path), inode);
    file.mode = S_IFDIR | 0755;
    return file;
}

const GuardEventFile kIndexed = regularFile("/home/u/Storages/a.tvc", 11);
const GuardEventFile kReader = regularFile("/home/u/Storages/r.tva", 12);
const GuardEventFile kHolder = directoryFile("/home/u/Storages", 10);
// Outside the index and with its extension in capitals, so a refusal for this file also shows that
// storage names match whatever their case.
const GuardEventFile kClosedStorage = regularFile("/home/u/Other/a.TVC", 21);
const GuardEventFile kNotes = regularFile("/home/u/Other/notes.txt", 22);
const GuardEventFile kOtherFolder = directoryFile("/home/u/Other", 20);

// The deadline lies five seconds ahead on the clock passed in, so the answer counts as in time.
// Sequence 41, pid 4242 and the uid come back in the expected audit lines. All three user ids are
// equal; a test about which one is used must set them apart itself.
GuardEventMessage permissionMessage(Kind kind, GuardEventFile target, uint64_t now) {
    GuardEventMessage message;
    message.action = GuardEventAction::permission;
    message.kind = kind;
    message.sequence = 41;
    message.deadline = now + 5'000'000'000ull;
    message.target = std::move(target);
    message.actor.token.pid = 4242;
    message.actor.token.euid = kUser;
    message.actor.token.ruid = kUser;
    message.actor.token.loginuid = kUser;
    return message;
}

// A rename has two shapes. With an existing file, the destination is the file about to be replaced
// and newDirectory is ignored, so callers pass {}. Without one, the destination is the folder and
// newName the last part: kOtherFolder gives /home/u/Other/moved.tvc.
GuardEventMessage renameMessage(GuardEventFile source, std::optional<GuardEventFile> existing,
                                GuardEventFile newDirectory, uint64_t now) {
    GuardEventMessage message = permissionMessage(Kind::rename, std::move(source), now);
    message.destinationExisting = existing.has_value();
    message.destination = existing ? *existing : std::move(newDirectory);
    if (!existing) message.newName = "moved.tvc";
    return message;
}

class EventRulesTest : public ::testing::Test {
protected:
    explicit EventRulesTest(bool ready = true) : events(ready) {
        // The three lists are the indexed files, the folders above them and the files that may
        // only be read. The reader stands in the first and the third, so it is protected as a
        // storage and also loses write access.
        events.publish({{kIndexed.node(), kReader.node()}, {kHolder.node()}, {kReader.node()}});
    }
    // Deadlines must come from the service's own clock in nanoseconds, because beforeDeadline in
    // the audit line is judged against it.
    uint64_t now() const { return static_cast<uint64_t>(events.clock->now().count()); }

    RecordingEventService events;
};

// The decision, the offered notice and the audit line of each unlink and
// rename, with the closed-storage switch on and off.
TEST_F(EventRulesTest, UnlinkAndRenameRowsDecideNoticeAndLine) {
    // A refused row must carry a reason, since the loop dereferences it unchecked. In an allowed
    // row, reason and sourceInNotice are not read.
    struct Row {
        const char* what;
        GuardEventMessage message;
        bool enabled;
        bool allowed;
        std::optional<Reason> reason;
        bool sourceInNotice;
    };
    // The openStorage rows all have the switch off: indexed files and the folders above them are
    // refused regardless of it. The switch matters for files that merely have a storage name, as
    // the two kClosedStorage unlinks show. Renaming notes.txt to a new storage name passes,
    // because neither the source nor a replaced file is a storage.
    const Row rows[] = {
        {"indexed storage, switch off", permissionMessage(Kind::unlink, kIndexed, now()), false, false,
         Reason::openStorage, false},
        {"storage-named outside the index, switch on", permissionMessage(Kind::unlink, kClosedStorage, now()), true,
         false, Reason::deletion, true},
        {"storage-named outside the index, switch off", permissionMessage(Kind::unlink, kClosedStorage, now()), false,
         true, std::nullopt, false},
        {"unrelated file", permissionMessage(Kind::unlink, kNotes, now()), true, true, std::nullopt, false},
        {"folder above an open storage", permissionMessage(Kind::unlink, kHolder, now()), false, false,
         Reason::openStorage, false},
        {"unrelated folder", permissionMessage(Kind::unlink, kOtherFolder, now()), true, true, std::nullopt, false},
        {"rename onto an indexed storage", renameMessage(kNotes, kIndexed, {}, now()), false, false,
         Reason::openStorage, false},
        {"rename of the folder above an open storage", renameMessage(kHolder, std::nullopt, kOtherFolder, now()), false,
         false, Reason::openStorage, false},
        {"rename to a new storage name", renameMessage(kNotes, std::nullopt, kOtherFolder, now()), true, true,
         std::nullopt, false},
        {"rename of a closed storage", renameMessage(kClosedStorage, std::nullopt, kOtherFolder, now()), true, false,
         Reason::change, true},
        {"rename of an unrelated file onto a closed storage", renameMessage(kNotes, kClosedStorage, {}, now()), true,
         false, Reason::change, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A service of its own for each row keeps the counts of one notice and one line from
        // adding up over the table.
        RecordingEventService fresh;
        fresh.publish({{kIndexed.node(), kReader.node()}, {kHolder.node()}, {kReader.node()}});
        fresh.memory->setEnabled(row.enabled);
        GuardEventMessage message = row.message;
        // The row's deadline was taken from the fixture's clock; it is set anew from the clock of
        // the service that judges it.
        message.deadline = static_cast<uint64_t>(fresh.clock->now().count()) + 1'000'000'000ull;
        const auto answer = fresh.source.deliver(message);
        EXPECT_EQ(answer.responses, 1);
        EXPECT_EQ(answer.allowed, row.allowed);
        const auto queued = fresh.queued();
        const auto lines = fresh.authLines();
        // Leaving here also keeps the empty reason of an allowed row from being dereferenced
        // below.
        if (row.allowed) {
            EXPECT_TRUE(fresh.offered().empty());
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Fatal, because the checks that follow index the first notice.
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].reason, *row.reason);
        EXPECT_EQ(queued[0].uid, kUser);
        EXPECT_FALSE(queued[0].trashMove);
        EXPECT_EQ(queued[0].source.has_value(), row.sourceInNotice);
        if (row.sourceInNotice) {
            EXPECT_EQ(queued[0].source->path, message.target.path);
            EXPECT_TRUE(queued[0].source->node.sameInEveryField(message.target.node()));
        }
        EXPECT_TRUE(queued[0].onCallbackThread);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "AUTH event=" + std::to_string(static_cast<uint32_t>(message.kind)) +
                                " seq=41 denied=true managedPermit=false response=0 beforeDeadline=true "
                                "actorPID=4242 actorUID=1000");
    }
}

// When the last part of a path cannot be read in full, a regular file is treated as a storage.
// None of the three names ends in a storage extension, and classification gives the same result
// with both index lists empty.
TEST_F(EventRulesTest, TruncatedOrNamelessRegularFilesCountAsStorages) {
    events.memory->setEnabled(true);
    GuardEventFile truncated = regularFile("/home/u/Other/long-name-cut-he", 30);
    truncated.pathTruncated = true;
    GuardEventFile nameless = regularFile("/home/u/Other/", 31);
    // The length is needed: 9 characters, the NUL and ".txt" make 14. Without it the string would
    // end at the NUL and become the ordinary name "x".
    GuardEventFile withNul = regularFile(std::string("/home/u/x\0.txt", 14), 32);
    for (const GuardEventFile& file : {truncated, nameless, withNul}) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(events.source.deliver(permissionMessage(Kind::unlink, file, now())).allowed, false);
        EXPECT_EQ(storageGuardClassify(file, false, {}, {}), Reason::change);
    }
    // None of them can be shown as the refused file.
    for (const auto& notice : events.queued()) EXPECT_FALSE(notice.source);
    GuardEventFile link = regularFile("/home/u/Other/a.tvc", 33);
    // A symbolic link is no regular file, so its .tvc name does not make it a storage.
    link.mode = S_IFLNK | 0777;
    EXPECT_EQ(storageGuardClassify(link, true, {}, {}), std::nullopt);
}

TEST_F(EventRulesTest, ReaderFilesLoseWriteAccessAndCannotBeTruncated) {
    const auto open = events.source.deliver(permissionMessage(Kind::open, kReader, now()));
    EXPECT_EQ(open.responses, 1);
    // An open is answered with a mask of permitted flags instead of yes or no. 0xFFFFFFFD is all
    // bits but 0x2, so write access is taken away while the open itself still goes through.
    EXPECT_EQ(open.flags, 0xFFFFFFFDu);
    // Being indexed is not enough to lose write access or truncation; the file must also be in the
    // third published list.
    EXPECT_EQ(events.source.deliver(permissionMessage(Kind::open, kIndexed, now())).flags, 0xFFFFFFFFu);
    EXPECT_EQ(events.source.deliver(permissionMessage(Kind::truncate, kReader, now())).allowed, false);
    EXPECT_EQ(events.source.deliver(permissionMessage(Kind::truncate, kIndexed, now())).allowed, true);
    // Neither refusal is a notice or a line.
    EXPECT_TRUE(events.offered().empty());
    EXPECT_TRUE(events.authLines().empty());
}

TEST_F(EventRulesTest, NoticeGoesToTheLoginUserElseTheRealUserAndOnlyWhenTheGateAdmits) {
    events.memory->setEnabled(true);
    GuardEventMessage fromDaemon = permissionMessage(Kind::unlink, kClosedStorage, now());
    // With the login uid unset, the notice must go to the real uid 1234 and not to the effective
    // uid 0, under which the daemon acts.
    fromDaemon.actor.token.loginuid = kUnsetAuditID;
    fromDaemon.actor.token.ruid = 1234;
    fromDaemon.actor.token.euid = 0;
    EXPECT_EQ(events.source.deliver(fromDaemon).allowed, false);
    events.admit = false;
    EXPECT_EQ(events.source.deliver(permissionMessage(Kind::unlink, kClosedStorage, now())).allowed, false);

    // Offered notices are recorded before the gate decides, queued ones after it admits them.
    // Hence two offered, but one queued, from before the gate closed.
    const auto offered = events.offered();
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[0].uid, 1234u);
    EXPECT_EQ(offered[1].uid, kUser);
    ASSERT_EQ(events.queued().size(), 1u);
    EXPECT_EQ(events.queued()[0].uid, 1234u);
    // A refusal the gate kept back is audited all the same.
    EXPECT_EQ(events.authLines().size(), 2u);
}

TEST_F(EventRulesTest, RenameIntoTheUsersTrashIsATrashMove) {
    events.memory->setEnabled(true);
    // Both rename shapes must be recognised as a trash move: the first names the trash folder as
    // destination, the second a file already inside it. In the second it is the replaced storage
    // that causes the refusal, as notes.txt is unrelated.
    const GuardEventFile trash = directoryFile("/home/u/.local/share/Trash/files", 40);
    EXPECT_EQ(events.source.deliver(renameMessage(kClosedStorage, std::nullopt, trash, now())).allowed, false);
    GuardEventFile intoTrash = regularFile("/home/u/.local/share/Trash/files/a.TVC", 41);
    EXPECT_EQ(events.source.deliver(renameMessage(kNotes, intoTrash, {}, now())).allowed, false);
    const auto queued = events.queued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_TRUE(queued[0].trashMove);
    EXPECT_EQ(queued[0].reason, Reason::change);
    EXPECT_TRUE(queued[1].trashMove);
    // The refused file is the rename's source, unrelated to storages here.
    EXPECT_FALSE(queued[1].source);
}

TEST_F(EventRulesTest, AuditLineOnAFailedResponseAndAfterTheDeadline) {
    // An allowed unlink normally leaves no line. A response that fails brings one, with
    // denied=false and the result code 2.
    events.source.setRespondResult(2);
    EXPECT_EQ(events.source.deliver(permissionMessage(Kind::unlink, kNotes, now())).allowed, true);
    events.source.setRespondResult(kRespondSuccess);
    GuardEventMessage late = permissionMessage(Kind::unlink, kIndexed, now());
    // One nanosecond in the past is enough for beforeDeadline=false. The late message is still
    // refused and answered, not dropped.
    late.deadline = now() - 1;
    late.sequence.reset();  // from a source without sequence numbers
    EXPECT_EQ(events.source.deliver(late).allowed, false);
    // Lines keep the order of delivery. A missing sequence number is printed as seq=0, so it
    // cannot be told from a real zero here.
    EXPECT_EQ(events.authLines(),
              (std::vector<std::string>{"AUTH event=8 seq=41 denied=false managedPermit=false response=2 "
                                        "beforeDeadline=true actorPID=4242 actorUID=1000",
                                        "AUTH event=8 seq=0 denied=true managedPermit=false response=0 "
                                        "beforeDeadline=false actorPID=4242 actorUID=1000"}));
}

// Publishes the same index as its base but leaves the service not ready, so what differs in the
// results comes from readiness alone.
class EventRulesBeforeControlTest : public EventRulesTest {
protected:
    EventRulesBeforeControlTest() : EventRulesTest(false) {}
};

TEST_F(EventRulesBeforeControlTest, EveryEventIsAllowedWithoutNoticeOrLine) {
    // The switch is on so that the closed storage would be refused too if the service were ready.
    events.memory->setEnabled(true);
    EXPECT_EQ(events.source.deliver(permissionMessage(Kind::unlink, kIndexed, now())).allowed, true);
    EXPECT_EQ(events.source.deliver(permissionMessage(Kind::unlink, kClosedStorage, now())).allowed, true);
    EXPECT_EQ(events.source.deliver(renameMessage(kNotes, kIndexed, {}, now())).allowed, true);
    EXPECT_EQ(events.source.deliver(renameMessage(kHolder, std::nullopt, kOtherFolder, now())).allowed, true);
    EXPECT_EQ(events.source.deliver(permissionMessage(Kind::open, kReader, now())).flags, 0xFFFFFFFFu);
    EXPECT_EQ(events.source.deliver(permissionMessage(Kind::truncate, kReader, now())).allowed, true);
    EXPECT_TRUE(events.offered().empty());
    EXPECT_TRUE(events.authLines().empty());
    // Readiness comes once, and from then on the same message is refused.
    events.service->markControlReady();
    EXPECT_EQ(events.source.deliver(permissionMessage(Kind::unlink, kIndexed, now())).allowed, false);
}

// Sets no deadline, since a notification reports something already done and gets no response.
// Callers fill in the actor and files they need.
GuardEventMessage notification(Kind kind) {
    GuardEventMessage message;
    message.action = GuardEventAction::notification;
    message.kind = kind;
    return message;
}

TEST_F(EventRulesTest, NotificationsRefreshMountsAndRecordCreationsOfTheClient) {
    EXPECT_EQ(events.source.deliver(notification(Kind::mount)).responses, 0);
    events.source.deliver(notification(Kind::unmount));
    EXPECT_EQ(events.mountChanges(), 2);

    // For a creation, the destination is the new file itself. A receipt needs three things at
    // once: the client as actor, an allowed outcome and a storage name. Each copy below breaks
    // exactly one of them, so the single receipt can only stem from the first message.
    GuardEventMessage created = notification(Kind::create);
    created.destinationExisting = true;
    created.destination = regularFile("/home/u/New/x.TVC", 50);
    created.actor.token.pid = 77;
    created.actor.isClient = true;
    GuardEventMessage byOther = created;
    byOther.actor.isClient = false;
    GuardEventMessage refused = created;
    refused.outcome.allowed = false;
    GuardEventMessage notStorage = created;
    notStorage.destination.path = "/home/u/New/x.txt";
    for (const auto& message : {created, byOther, refused, notStorage}) events.source.deliver(message);

    const auto receipts = events.receipts();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].path, "/home/u/New/x.TVC");
    EXPECT_TRUE(receipts[0].node.sameInEveryField(created.destination.node()));
    const auto token = created.actor.token.bytes();
    // The receipt keeps the creator's whole token as bytes, not just its pid.
    EXPECT_EQ(receipts[0].peer, std::vector<uint8_t>(token.begin(), token.end()));
}

TEST(GuardEventSourceCapabilitiesTest, FeaturesFollowWhatTheSourceDelivers) {
    // The third flag alone, mount events, carries neither feature. The flags are positional, so
    // their order matters.
    const GuardEventSourceCapabilities mountsOnly{false, false, true};
    EXPECT_FALSE(mountsOnly.supportsManagedFileOperations());
    EXPECT_FALSE(mountsOnly.supportsCreationOwnership());
    const GuardEventSourceCapabilities everything{true, true, true};
    EXPECT_TRUE(everything.supportsManagedFileOperations());
    EXPECT_TRUE(everything.supportsCreationOwnership());
}

}  // namespace
}  // namespace tessarine::testing
