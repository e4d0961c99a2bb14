#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/volumes/native/native_lifecycle_owner_protocol.h"
#include "app/volumes/native/native_lifecycle_owner_spawn.h"
#include "base/values/base64.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/owner_standin_support.h"

namespace tessarine {
namespace {

using testing::childProcesses;
using testing::newProcesses;
using testing::OwnerSessionFolder;
using Owner = std::shared_ptr<NativeTVCLifecycleOwner>;

// Either owner is set and code is 0, or owner is null and code tells why the spawn failed.
struct SpawnOutcome {
    Owner owner;
    int code = 0;  // the POSIX code of the failure
};

// Failures are caught inside the closure and come back as a code, so a test can compare them like
// any other value. An owner passed as existing is offered to the spawn call to keep or replace.
SpawnOutcome spawnStandin(const OwnerSessionFolder& folder, const Uuid& request, Owner existing = nullptr) {
    return testing::ownerWorkOffMainActor([&] {
        SpawnOutcome outcome;
        try {
            outcome.owner = spawnNativeLifecycleOwner(folder.directory(), request, existing, testing::kOwnerStandin);
        } catch (...) {
            outcome.code = testing::errorCodeOf(std::current_exception());
        }
        return outcome;
    });
}

TEST(NativeLifecycleOwnerSpawn, OnlyReadyAndALineFeedMakeAnOwner) {
    struct Row {
        const char* behaviour;
        int code;
        const char* childLine;  // what the child writes after the spawn answered
    };
    const Row rows[] = {
        {"ready", 0, "record absent"},
        {"ready-without-line-feed", ETIMEDOUT, "end of input"},  // its input ends
        {"exit", ETIMEDOUT, "started"},                          // end of file at once
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        OwnerSessionFolder folder(row.behaviour);
        const Uuid request = randomUuid();
        SpawnOutcome spawned = spawnStandin(folder, request);
        EXPECT_EQ(spawned.code, row.code);
        EXPECT_TRUE(folder.logShows(request, row.childLine));
        // A lock this call took is held by the owner, or given back.
        EXPECT_EQ(testing::lockTakenForOthers(folder.file(request, ".lock")), row.code == 0);
        if (spawned.owner) {
            spawned.owner->handOff();
            EXPECT_TRUE(folder.logShows(request, "end of input"));
            EXPECT_EQ(spawned.owner->wait(), 0);
        }
    }
}

TEST(NativeLifecycleOwnerSpawn, KeepsARunningOwnerAndReplacesAnEndedOneUnderTheSameLock) {
    OwnerSessionFolder folder("ready-then-exit");
    const Uuid request = randomUuid();
    const std::string lockFile = folder.file(request, ".lock");
    SpawnOutcome first = spawnStandin(folder, request);
    ASSERT_EQ(first.code, 0);
    // The replacement below is only tested if the first process has really ended; while it still
    // ran, the spawn call would keep it.
    ASSERT_TRUE(testing::eventually([&] { return testing::processEnded(first.owner->pid()); }));

    // The ended owner's start fails: its lock stays held all the same.
    folder.behave("exit");
    SpawnOutcome failed = spawnStandin(folder, request, first.owner);
    EXPECT_EQ(failed.code, ETIMEDOUT);
    EXPECT_TRUE(testing::lockTakenForOthers(lockFile));

    folder.behave("ready");
    SpawnOutcome second = spawnStandin(folder, request, first.owner);
    ASSERT_EQ(second.code, 0);
    EXPECT_NE(second.owner, first.owner);
    // A new object alone would not prove a new start, so the process must differ too.
    EXPECT_NE(second.owner->pid(), first.owner->pid());
    EXPECT_TRUE(testing::lockTakenForOthers(lockFile));

    // Listed just before the call, so a process started for an owner that is still running would
    // show up as new.
    const std::set<pid_t> before = childProcesses();
    SpawnOutcome kept = spawnStandin(folder, request, second.owner);
    EXPECT_EQ(kept.code, 0);
    EXPECT_EQ(kept.owner, second.owner);
    EXPECT_TRUE(newProcesses(before).empty());

    // Every start appended to one log of the user's alone.
    struct stat status {};
    ASSERT_EQ(::stat(folder.file(request, ".owner.log").c_str(), &status), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
    // well.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const std::string log = folder.log(request);
    for (const Owner& owner : {first.owner, second.owner})
        EXPECT_EQ(testing::occurrences(log, "owner " + std::to_string(owner->pid()) + " started\n"), 1u);
    // Three starts: the first owner, the "exit" one that failed, and the second owner. The call
    // that kept the running owner adds none.
    EXPECT_EQ(testing::occurrences(log, " started\n"), 3u);

    second.owner->handOff();
    EXPECT_TRUE(folder.logShows(request, "closed true"));
    // Both owner objects are still referenced here, so the lock is freed by the hand-off and not
    // by a destructor. The ended first owner must not keep a hold on it either.
    EXPECT_FALSE(testing::lockTakenForOthers(lockFile));
}

TEST(NativeLifecycleOwnerSpawn, ALockHeldElsewhereStartsNothing) {
    OwnerSessionFolder folder;
    const Uuid request = randomUuid();
    const std::string lockFile = folder.file(request, ".lock");
    const int made = ::open(lockFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    ::close(made);

    // Another process: flock and its sleep in a group of their own, so that
    // both end together. It waits for the lock: the probe below takes it for
    // a moment.
    std::vector<std::string> words = {"flock", lockFile, "sleep", "60"};
    // The pointers refer to the strings in words, which must not change until the spawn has
    // returned; the null entry ends the argument list.
    std::vector<char*> pointers;
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // With the group left at its initial 0 the child leads a new group whose number is its own
    // pid, so the kill of -holder below reaches both flock and its sleep.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t holder = -1;
    const int started = ::posix_spawnp(&holder, "flock", nullptr, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(started, 0);
    // posix_spawnp returns before flock has taken the lock; without this wait the spawn under test
    // could win it.
    ASSERT_TRUE(testing::eventually([&] { return testing::lockTakenForOthers(lockFile); }));
    // Listed after the holder has started, so the holder does not count as new.
    std::set<pid_t> before = childProcesses();
    EXPECT_EQ(spawnStandin(folder, request).code, EBUSY);
    EXPECT_TRUE(newProcesses(before).empty());
    ::kill(-holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    // Only flock itself is reaped above. Its sleep inherited the open lock file and may take a
    // moment longer to go, and the lock lasts until the last copy is closed.
    ASSERT_TRUE(testing::eventually([&] { return !testing::lockTakenForOthers(lockFile); }));

    // Another open file of this process.
    const int own = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    // flock belongs to the open file and not to the process, so this descriptor shuts out the
    // spawn call's own one although both are in this process.
    ASSERT_EQ(::flock(own, LOCK_EX | LOCK_NB), 0);
    before = childProcesses();
    EXPECT_EQ(spawnStandin(folder, request).code, EBUSY);
    EXPECT_TRUE(newProcesses(before).empty());
    ::close(own);
    // Neither refused call got as far as creating the log, so the lock is tried first.
    EXPECT_FALSE(std::filesystem::exists(folder.file(request, ".owner.log")));
}

TEST(NativeLifecycleOwnerSpawn, TheOwnerInheritsOnlyItsThreeStreams) {
    OwnerSessionFolder folder;
    const Uuid request = randomUuid();
    // What another part of the application might leave open across exec:
    // a locked instance lock and a loop device (where there is one).
    const std::string instance = folder.directory().path() + "/instance.lock";
    // Opened without O_CLOEXEC, so a plain fork and exec would carry it into the child.
    const int instanceLock = ::open(instance.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(instanceLock, 0);
    ASSERT_EQ(::flock(instanceLock, LOCK_EX | LOCK_NB), 0);
    int loop = ::open("/dev/loop0", O_RDONLY);
    if (loop < 0) loop = ::open("/dev/loop-control", O_RDWR);

    SpawnOutcome spawned = spawnStandin(folder, request);
    ASSERT_EQ(spawned.code, 0);
    // Read while the child still waits for its input. The iterator's own descriptor belongs to
    // this process and does not appear in the child's list.
    std::set<std::string> descriptors;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(spawned.owner->pid()) + "/fd"))
        descriptors.insert(entry.path().filename().string());
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
    spawned.owner->handOff();
    EXPECT_EQ(spawned.owner->wait(), 0);
    if (loop >= 0) ::close(loop);
    ::close(instanceLock);
    // Comes after the checks and the clean-up, so a failure above still counts; the skip only
    // reports that the device part had nothing to hold.
    if (loop < 0) GTEST_SKIP() << "no loop device to hold open; the lock file alone was checked";
}

// The stand-in run by hand with the given identity, standard input /dev/null
// and its log as usual: its exit status and what it wrote on standard output.
struct StandinRun {
    // Stays -1 when the pipe or the spawn fails, and is -1 as well when the process was ended by a
    // signal.
    int status = -1;
    std::string output;
};

StandinRun runStandin(const OwnerSessionFolder& folder, const Uuid& request, const SectorProbeWorkerIdentity& identity,
                      bool asGrandchild) {
    const std::string json = identity.encode();
    std::vector<std::string> words = NativeTVCLifecycleOwner::retireArguments(
        request, std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    words.insert(words.begin(), testing::kOwnerStandin);
    // The shell waits for its child, which therefore is this process's grandchild.
    if (asGrandchild) words.insert(words.begin(), {"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?"});
    std::vector<char*> pointers;
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    int ends[2];
    // Close-on-exec keeps both original ends out of the child; the copy that dup2 puts on standard
    // output does not carry the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, folder.file(request, ".owner.log").c_str(),
                                     O_WRONLY | O_APPEND | O_CREAT, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    StandinRun run;
    char buffer[64];
    ssize_t count = 0;
    // Read to the end before waiting, so a child with much to say cannot block on a full pipe. The
    // end is seen because this process has closed its own write end.
    while (spawned == 0 && (count = ::read(ends[0], buffer, sizeof buffer)) > 0)
        run.output.append(buffer, size_t(count));
    ::close(ends[0]);
    if (spawned != 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(NativeLifecycleOwnerProtocol, TheOwnerWorksOnlyForItsLiveParent) {
    OwnerSessionFolder folder;
    const Uuid request = randomUuid();
    const SectorProbeWorkerIdentity self =
        testing::ownerWorkOffMainActor([] { return SectorProbeWorkerIdentity::forCurrentProcess(); });
    SectorProbeWorkerIdentity otherUser = self;
    otherUser.owner += 1;
    SectorProbeWorkerIdentity otherStart = self;
    // The remainder keeps the value a valid count of microseconds: 999999 becomes 0 and not
    // 1000000.
    otherStart.startedMicroseconds = (otherStart.startedMicroseconds + 1) % 1000000;
    struct Row {
        const char* name;
        SectorProbeWorkerIdentity identity;
        bool asGrandchild;
        int status;
        const char* output;
    };
    // The grandchild gets the true identity of this process, but its parent is the shell. The last
    // two rows have the right parent and one wrong field. All three must fail without writing to
    // standard output.
    const Row rows[] = {
        {"the real parent", self, false, 0, "READY\n"},
        {"a grandchild", self, true, 1, ""},
        {"another user", otherUser, false, 1, ""},
        {"another start time", otherStart, false, 1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const StandinRun run = runStandin(folder, request, row.identity, row.asGrandchild);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.output, row.output);
    }
    const std::string log = folder.log(request);
    // The four runs share one request and so one log: three refusals and one accepted parent.
    EXPECT_EQ(testing::occurrences(log, "parent check failed: " + std::to_string(ESTALE) + "\n"), 3u);
    EXPECT_EQ(testing::occurrences(log, "closed true\n"), 1u);  // no record: nothing to own

    // Malformed command lines are refused before anything is looked at.
    const std::string json = self.encode();
    const std::string identity = base64Encode(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    const std::vector<std::vector<std::string>> malformed = {
        {"--retire-native-tvc", request.text()},
        {"--retire-native-tvc", "not-a-uuid", identity},
        {"--retire-native-tvc", request.text(), "%%%"},
        {"--retire-native-tvc", request.text(), base64Encode(std::vector<uint8_t>(2048, '{'))},
        {"--retire-native-tvc", request.text(), identity, "extra"},
        {"--other-mode", request.text(), identity},
    };
    for (const std::vector<std::string>& arguments : malformed)
        EXPECT_FALSE(parseNativeLifecycleOwnerArguments(arguments)) << arguments.back();
    // The same words in the right number and order are accepted, which shows that the rows above
    // fail for their one defect. The identity must survive the trip through JSON and Base64
    // unchanged.
    const auto parsed =
        parseNativeLifecycleOwnerArguments(std::vector<std::string>{"--retire-native-tvc", request.text(), identity});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->requestID, request);
    EXPECT_EQ(parsed->parent, self);
}

TEST(NativeLifecycleOwnerProtocol, TheHandshakeWritesSixBytesThenWaitsForOneOrTheEnd) {
    int output[2];
    int input[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    // The byte is in the pipe before the call, so the handshake can return without a second thread
    // to answer it.
    ASSERT_EQ(::write(input[1], "x", 1), 1);
    EXPECT_EQ(nativeLifecycleOwnerHandshake(output[1], input[0]), std::vector<uint8_t>{'x'});
    ::close(input[1]);
    // The byte is used up and the write end closed, so the read meets the end of input and the
    // result is empty.
    EXPECT_TRUE(nativeLifecycleOwnerHandshake(output[1], input[0]).empty());
    ::close(output[1]);
    std::vector<uint8_t> written(16);
    // Two handshakes of six bytes each are already in the pipe, so one read returns all 12 of the
    // 16 asked for.
    written.resize(size_t(::read(output[0], written.data(), written.size())));
    EXPECT_EQ(written, (std::vector<uint8_t>{0x52, 0x45, 0x41, 0x44, 0x59, 0x0A, 0x52, 0x45, 0x41, 0x44, 0x59, 0x0A}));
    ::close(output[0]);
    ::close(input[0]);
}

TEST(NativeLifecycleOwnerProtocol, ARecordShowsClosedOnlyWithNothingLeftToFinalize) {
    OwnerSessionFolder folder;
    const Uuid request = randomUuid();
    const StorageURL url = folder.recordURL(request);
    SectorProbeRegistration retired;
    retired.requestID = request;
    struct Row {
        const char* name;
        std::optional<NativeTVCSessionPhase> phase;  // none: no record
        bool retiredRegistration;
        bool closed;
    };
    // The rows share one record file and nothing removes it between them, so the row without a
    // record has to come first.
    const Row rows[] = {
        {"missing", std::nullopt, false, true},
        {"closed", NativeTVCSessionPhase::closed, false, true},
        {"closed, retired registration", NativeTVCSessionPhase::closed, true, false},
        {"cleanup pending", NativeTVCSessionPhase::cleanupPending, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool closed = testing::ownerWorkOffMainActor([&] {
            if (row.phase) {
                NativeSessionSnapshot snapshot(request, StorageURL::fileURL("/srv/Work.tvc"));
                snapshot.phase = *row.phase;
                if (row.retiredRegistration) snapshot.retiredRegistration = retired;
                writeNativeSessionRecord(snapshot, url);
            }
            return nativeSessionRecordShowsClosed(url, request);
        });
        EXPECT_EQ(closed, row.closed);
    }
    // Any other failure of the read is the caller's to see.
    ::chmod(url.path().c_str(), 0644);
    // The last row left a record behind, and its widened mode makes the read fail. The error must
    // come out as ESTALE and not be taken for a missing record, which would count as closed. A
    // call that did not throw would yield a null pointer here.
    EXPECT_EQ(testing::errorCodeOf(testing::ownerWorkOffMainActor([&] {
                  try {
                      nativeSessionRecordShowsClosed(url, request);
                  } catch (...) {
                      return std::current_exception();
                  }
                  return std::exception_ptr();
              })),
              ESTALE);
}

}  // namespace
}  // namespace tessarine
