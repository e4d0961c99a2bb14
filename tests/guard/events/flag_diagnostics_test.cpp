/*
 * Checks the diagnostic line written when a storage file's lock flags change, or when a storage is
 * created already locked. Messages go through a recording event service; the resulting lines are
 * compared whole once and field by field for the variants. A tracker counts gaps in the sequence
 * numbers of each event kind, whether or not a message leads to a line. Lines wait in a bounded
 * queue, and the next one written after an overflow tells how many were lost.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "tests/guard/events/recording_event_service.h"

namespace tessarine::testing {
namespace {

using Kind = GuardEventKind;

// Neighbouring fields get different values so that a mix-up shows in the line. The mode S_IFREG |
// 0600 is printed in decimal: 32768 + 384 = 33152.
GuardEventFile flaggedFile(std::string path) {
    GuardEventFile file;
    file.path = std::move(path);
    file.device = 66306;
    file.inode = 9001;
    file.mode = S_IFREG | 0600;
    file.birthSeconds = 1700000001;
    file.birthNanoseconds = 2;
    file.changeSeconds = 1700000003;
    file.changeNanoseconds = 4;
    file.uid = 1000;
    file.gid = 1001;
    file.links = 1;
    file.size = 1048576;
    return file;
}

// A request to set the owner lock on a file that is not yet locked, which the line reports as
// requested_flags=2 and a transition of "set". Tests for other kinds start from this message and
// change it.
GuardEventMessage setFlagsMessage(GuardEventFile target, uint64_t sequence) {
    GuardEventMessage message;
    message.action = GuardEventAction::notification;
    message.kind = Kind::setFlags;
    // Split in the line into 12 seconds and 345 nanoseconds, and also given unsplit.
    message.monotonicNanoseconds = 12000000345;
    message.sequence = sequence;
    message.globalSequence = 900;
    message.target = std::move(target);
    message.requestedLocks.ownerLock = true;
    GuardEventActor& actor = message.actor;
    actor.token = {4242, 1000, 1000, 1000, 3, 0};
    actor.rgid = 1001;
    actor.egid = 1001;
    actor.ppid = 4000;
    actor.processGroup = 4242;
    actor.session = 3900;
    actor.executableDevice = 2049;
    actor.executableInode = 777;
    actor.start = GuardEventActor::Start{11, 250000};
    // The parent's pid matches ppid above. A token has no group ids, so the line gives parent_rgid
    // and parent_egid as unavailable.
    actor.parent = ProcessToken{4000, 1000, 1000, 1000, 3, 0};
    actor.threadId = 4243;
    return message;
}

class FlagLinesTest : public ::testing::Test {
protected:
    // The identity is made of device, inode and times, not the path, so an empty path will do: any
    // message about inode 9001 built here meets the index.
    FlagLinesTest() { events.publish({{flaggedFile("").node()}, {}, {}}); }
    RecordingEventService events;
};

// The indexed storage locked by its user: every field in its place; the path never.
TEST_F(FlagLinesTest, SetFlagsOnAnIndexedStorageGivesTheWholeLine) {
    events.source.deliver(setFlagsMessage(flaggedFile("/home/u/Storages/a.tvc"), 7));
    // The comparison is exact, so a field that is added, renamed or moved has to be changed here
    // as well. The gap reads first_observed because this is the first message the service sees.
    EXPECT_EQ(events.flagLines(),
              std::vector<std::string>{
                  "schema=1 event=container_file_flags kind=setflags event_type=28 message_version=4 event_seconds=12 "
                  "event_nanoseconds=345 event_mach_time=12000000345 seq=7 global_seq=900 device=66306 inode=9001 "
                  "birth_seconds=1700000001 birth_nanoseconds=2 ctime_seconds=1700000003 ctime_nanoseconds=4 "
                  "file_uid=1000 file_gid=1001 file_mode=33152 file_links=1 file_bytes=1048576 "
                  "registered_source=true path_truncated=false path_logged=false snapshot_flags=0 "
                  "snapshot_user_locked=false snapshot_system_locked=false requested_flags=2 "
                  "common_attribute_mask=not_applicable user_locked_transition=set actor_pid=4242 "
                  "actor_pidversion=unavailable actor_audit_uid=1000 actor_ruid=1000 actor_euid=1000 actor_rgid=1001 "
                  "actor_egid=1001 actor_audit_session=3 actor_ppid=4000 actor_original_ppid=unavailable "
                  "actor_group=4242 actor_session=3900 actor_signing_id=unavailable actor_team_id=unavailable "
                  "actor_cs_flags=unavailable actor_platform_binary=unavailable actor_es_client=unavailable "
                  "actor_executable_device=2049 actor_executable_inode=777 actor_cdhash=unavailable "
                  "actor_start_seconds=11 actor_start_microseconds=250000 parent_pid=4000 "
                  "parent_pidversion=unavailable parent_audit_uid=1000 parent_ruid=1000 parent_euid=1000 "
                  "parent_rgid=unavailable parent_egid=unavailable parent_audit_session=3 "
                  "responsible_audit=unavailable thread_id=4243 actor_cs_validation_category=unavailable "
                  "actor_full_cdhash=unavailable actor_tty=unavailable_or_none es_result_type=0 es_auth_result=0 "
                  "result_semantics=es_authorization_not_syscall_errno post_operation_flags=not_sampled "
                  "caller_api_variant=not_exposed human_intent=not_provided_by_os remote_initiator=not_exposed "
                  "actor_scope=local_endpoint argv_logged=false environment_logged=false "
                  "kernel_gap_before=first_observed local_queue_dropped_before=0"});
}

TEST_F(FlagLinesTest, OnlyStorageFilesAndFlagChangesWriteLines) {
    struct Row {
        const char* what;
        GuardEventMessage message;
        std::vector<std::string> expected;  // fields the line holds; empty: no line
    };
    GuardEventFile notes = flaggedFile("/home/u/Other/notes.txt");
    notes.inode = 5;
    GuardEventFile closed = flaggedFile("/home/u/Other/B.TVA");
    closed.inode = 6;
    // The target's locks are the state before the change. Locked now, with no lock requested,
    // gives the transition "clear".
    closed.locks.ownerLock = true;
    GuardEventMessage unrelated = setFlagsMessage(notes, 1);
    GuardEventMessage cleared = setFlagsMessage(closed, 2);
    cleared.requestedLocks = {};
    GuardEventMessage otherAttributes = setFlagsMessage(closed, 3);
    otherAttributes.kind = Kind::setAttributes;
    // A common mask without the flags attribute means that some other attribute was set, so no
    // line follows.
    otherAttributes.attributes.common = 0x1;
    GuardEventMessage flagAttributes = otherAttributes;
    flagAttributes.sequence = 4;
    // The mask is printed in decimal: 262145 is 0x40001, the flags bit 0x40000 plus the 0x1 of the
    // other attribute. The owner lock left over from the builder is not reported for this kind;
    // requested_flags reads not_exposed.
    flagAttributes.attributes.common = GuardAttributeSelection::kFlagsAttribute | 0x1;
    flagAttributes.attributes.groups = 5;
    // The target stays empty: for a creation the file is the destination, and inode=7 in the
    // expected line proves that it is read from there.
    GuardEventMessage createdLocked = setFlagsMessage({}, 5);
    createdLocked.kind = Kind::create;
    createdLocked.destinationExisting = true;
    createdLocked.destination = flaggedFile("/home/u/New/a.tva");
    createdLocked.destination.inode = 7;
    createdLocked.destination.locks.immutable = true;
    GuardEventMessage createdOpen = createdLocked;
    createdOpen.destination.locks = {};
    GuardEventMessage directory = setFlagsMessage(flaggedFile("/home/u/dir.tvc"), 6);
    // The storage name alone is not enough; a directory gets no line.
    directory.target.mode = S_IFDIR | 0755;
    GuardEventMessage early = setFlagsMessage(closed, 9);
    early.globalSequence.reset();
    // Without a parent, a single parent_audit=unavailable is expected, while the actor's own start
    // time is still printed.
    early.actor.parent.reset();
    early.actor.threadId.reset();
    const Row rows[] = {
        {"unrelated file", unrelated, {}},
        {"user lock cleared",
         cleared,
         {"kind=setflags", "registered_source=false", "user_locked_transition=clear", "snapshot_user_locked=true"}},
        {"attributes without the flags", otherAttributes, {}},
        {"attributes with the flags",
         flagAttributes,
         {"kind=setattrlist_flags", "requested_flags=not_exposed", "common_attribute_mask=262145",
          "user_locked_transition=not_exposed", "attribute_bitmap_count=5"}},
        {"created locked",
         createdLocked,
         {"kind=created_locked", "requested_flags=not_exposed", "common_attribute_mask=not_applicable",
          "snapshot_system_locked=true", "inode=7"}},
        {"created unlocked", createdOpen, {}},
        {"a directory", directory, {}},
        {"without global sequence, parent or thread",
         early,
         {"global_seq=unavailable", "actor_start_seconds=11", "parent_audit=unavailable", "thread_id=unavailable"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Nothing is published to this service, so files count as storages by name alone and
        // registered_source is false. Its sequence tracker also starts anew.
        RecordingEventService fresh;
        fresh.source.deliver(row.message);
        const auto lines = fresh.flagLines();
        if (row.expected.empty()) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        // The files in these rows lie under /home, so finding that text would mean that a path had
        // leaked into the line.
        EXPECT_EQ(lines[0].find("/home"), std::string::npos);
        // The spaces around line and field force a whole-field match. Without them "inode=7" would
        // also be found in "actor_executable_inode=777".
        for (const std::string& field : row.expected)
            EXPECT_NE((" " + lines[0] + " ").find(" " + field + " "), std::string::npos) << field << "\n" << lines[0];
    }
}

TEST(FlagSequenceTrackerTest, GapsPerEventType) {
    StorageGuardFlagSequenceTracker tracker;
    EXPECT_EQ(tracker.observe(Kind::setFlags, 7), "first_observed");
    // The gap is the number of events missed in between: 10 - 7 - 1 = 2. A repeated 10 is no
    // progress and leaves the base at 10, so 11 then gives 0.
    EXPECT_EQ(tracker.observe(Kind::setFlags, 10), "2");
    EXPECT_EQ(tracker.observe(Kind::setFlags, 10), "non_increasing");
    EXPECT_EQ(tracker.observe(Kind::setFlags, 11), "0");
    EXPECT_EQ(tracker.observe(Kind::create, 3), "first_observed");
    // A missing number does not disturb the base: 4 still follows 3 with a gap of 0.
    EXPECT_EQ(tracker.observe(Kind::create, std::nullopt), "unavailable");
    EXPECT_EQ(tracker.observe(Kind::create, 4), "0");
}

// A message that writes no line still moves its type's sequence on.
TEST_F(FlagLinesTest, EventsWithoutALineStillCountInTheGap) {
    GuardEventFile notes = flaggedFile("/home/u/Other/notes.txt");
    // Moves the file off the published inode 9001, which would otherwise make it an indexed
    // storage in spite of its name.
    notes.inode = 5;
    events.source.deliver(setFlagsMessage(notes, 7));
    events.source.deliver(setFlagsMessage(flaggedFile("/home/u/Storages/a.tvc"), 10));
    const auto lines = events.flagLines();
    ASSERT_EQ(lines.size(), 1u);
    // 10 - 7 - 1 = 2. Had the unrelated file's message not been counted, this would read
    // first_observed.
    EXPECT_TRUE(lines[0].ends_with(" kernel_gap_before=2 local_queue_dropped_before=0")) << lines[0];
}

TEST_F(FlagLinesTest, QueueHoldsAtMost128LinesAndTheNextLineCountsTheDropped) {
    std::mutex lock;
    std::condition_variable released;
    bool open = false;
    // Holds up the diagnostics work so that lines pile up unwritten. The job refers to locals of
    // this test, so it must have finished before they go away; drain() below sees to that.
    events.diagnostics.async([&] {
        std::unique_lock hold(lock);
        released.wait(hold, [&] { return open; });
    });
    const GuardEventFile storage = flaggedFile("/home/u/Storages/a.tvc");
    // The first 128 lines fill the queue and the one for sequence 129 is dropped.
    for (uint64_t sequence = 1; sequence <= 129; ++sequence) events.source.deliver(setFlagsMessage(storage, sequence));
    {
        // The lock must be given up before drain(), because the waiting job needs it to go on;
        // holding it would hang the test.
        std::lock_guard hold(lock);
        open = true;
    }
    released.notify_all();
    events.diagnostics.drain();
    events.source.deliver(setFlagsMessage(storage, 130));
    const auto lines = events.flagLines();
    // 128 queued lines plus the one for sequence 130. That last line counts one dropped before it,
    // yet its kernel gap is 0: the tracker had seen 129 even though its line was lost.
    ASSERT_EQ(lines.size(), 129u);
    EXPECT_TRUE(lines[127].ends_with(" local_queue_dropped_before=0"));
    EXPECT_TRUE(lines[128].ends_with(" kernel_gap_before=0 local_queue_dropped_before=1")) << lines[128];
}

}  // namespace
}  // namespace tessarine::testing
