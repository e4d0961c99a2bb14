// The reply-loss fixture: made only by an unprivileged user in an empty
// private folder of its own under /var/tmp, run once through a guarded
// rename (its call routed through the protection's rules), and proved.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/protection/storage_guard_reply_loss_scope.h"
#include "guard/control/authorization_rights.h"
#include "platform/random/random_uuid.h"
#include "tests/app/protection/scripted_control_server.h"
#include "tests/guard/control/other_user.h"
#include "tests/guard/events/recording_event_service.h"
#include "tests/support/syscall_gate.h"

namespace tessarine {
namespace {

using ScopeFailure = StorageGuardReplyLossScope::Failure;
using guard_testing::kUnprivilegedUid;
// The parent tests hand these to their child as NAME=value settings, with folder paths joined by
// colons. A child test that finds its variable unset skips itself, so an ordinary run of the whole
// suite passes over it. The order of the paths in a list carries meaning and must match what the
// child expects.
constexpr const char* kReplyLossSocket = "TESSARINE_TEST_REPLY_LOSS_SOCKET";
constexpr const char* kReplyLossFolders = "TESSARINE_TEST_REPLY_LOSS_FOLDERS";
constexpr const char* kReplyLossTeardownFolders = "TESSARINE_TEST_REPLY_LOSS_TEARDOWN_FOLDERS";

// What a call threw, as a word.
std::string replyLossOutcome(const std::function<void()>& call) {
    try {
        call();
        return "none";
    } catch (ScopeFailure failure) {
        // Indexed by the failure's numeric value, so the words must stand in the order of the
        // enum: invalidCompletion is 3 and picks the fourth word. FailureCasesInTheirOrder pins
        // those values; a new case needs a word here too, or the index runs past the array.
        const char* words[] = {"unsafeScope", "changed", "tooLarge", "invalidCompletion"};
        return words[int(failure)];
    } catch (StorageGuardClientFailure failure) {
        // The prefix keeps client failures apart from scope failures in one string:
        // StorageGuardClientFailure::unavailable reads "client unavailable".
        return std::string("client ") + caseName(failure);
    } catch (const std::exception& error) {
        return std::string("other ") + error.what();
    }
}

// What a descriptor names now, as /proc/self/fd shows it.
std::string replyLossDescriptorTarget(int fd) {
    // With an error code the read does not throw; a link that cannot be read gives an empty
    // string. The call must come before the descriptor is closed, since its entry in /proc/self/fd
    // goes with it.
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// Diagnostic folders under /var/tmp, removed with everything in them.
class ReplyLossFolders {
public:
    ~ReplyLossFolders() {
        for (const auto& path : made_) {
            std::error_code ignored;
            // remove_all does not follow symbolic links, so a linked entry loses only the link and
            // its target goes under its own entry. Errors are ignored because a destructor must
            // not throw.
            std::filesystem::remove_all(path, ignored);
        }
    }
    // A folder of `owner` with `mode`; a symbolic link to `linkTo` instead when given.
    std::string make(uid_t owner, mode_t mode, const std::string& linkTo = {}) {
        const std::string path = "/var/tmp/TVM-ReplyLoss-Diagnostic." + randomUuid().text().substr(0, 8) + "-test";
        // Recorded before anything is created, so a folder whose set-up fails halfway is still
        // removed.
        made_.push_back(path);
        if (!linkTo.empty()) {
            // For a link, `owner` and `mode` have no effect: the function returns before they are
            // applied.
            EXPECT_EQ(::symlink(linkTo.c_str(), path.c_str()), 0);
            return path;
        }
        EXPECT_EQ(::mkdir(path.c_str(), mode), 0);
        // mkdir masks its mode with the umask, so chmod sets the exact bits: with a umask of 022,
        // a requested 0777 would otherwise become 0755. Giving the folder to another user
        // afterwards needs root.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        return path;
    }

private:
    std::vector<std::string> made_;
};

// A service that grants every permit and confirms every receipt.
struct ReplyLossPermits {
    // The handlers keep `this` and read `status` when a request arrives, so the object has to stay
    // where it was built for as long as the server answers.
    ReplyLossPermits()
        : server({"fetchStatusWithReply:", "issueChallengeWithReply:", "prepareFileOperation:authorization:withReply:",
                  "endFileOperation:withReply:", "inspectFileOperation:withReply:"}) {
        status = protection_testing::readyStatus(randomUuid());
        status.managedFileOperationsSupported = true;
        server.script({status});
        server.answerWith("issueChallengeWithReply:", StorageGuardChallenge{randomUuid(), status});
        server.answer("prepareFileOperation:authorization:withReply:", [this](const ControlRequest&) {
            // An absolute count on the monotonic clock, ten seconds ahead, not a duration: the
            // permit is dated from the moment it is asked for.
            const uint64_t expires = uint64_t((MonotonicClock::system()->now() + std::chrono::seconds(10)).count());
            return encodeGuardRecord(StorageGuardOperationReply{
                status.instance, StorageGuardOperationPermit{status.instance, randomUuid(), expires}, true, false});
        });
        server.answer("endFileOperation:withReply:", [this](const ControlRequest& request) {
            const auto end = decodeGuardRecord<StorageGuardOperationEnd>(request.data);
            // Both flags follow from whether the request decodes as an end record, so a malformed
            // receipt is answered with false, false and no permit.
            return encodeGuardRecord(StorageGuardOperationReply{status.instance, std::nullopt, bool(end), bool(end)});
        });
    }
    // Declared before the server and therefore destroyed after it, since the server's handlers
    // read it.
    StorageGuardStatus status;
    protection_testing::ScriptedControlServer server;
};

// Root prepares one folder for each case and gives them to an unprivileged child, because the
// fixture refuses root and only root can create another user's folders. The scripted server stays
// in the parent, which can then count the child's requests.
TEST(ReplyLossFixture, MadeOnlyByAnUnprivilegedUserInAnEmptyPrivateFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "making folders of another user needs root";
    ReplyLossFolders folders;
    const std::string valid = folders.make(kUnprivilegedUid, 0700);
    std::string asRoot;
    // The join comes before `asRoot` is read, so the string is not shared between running threads.
    // The refusal must leave `valid` empty, because the child makes its real fixture there and a
    // non-empty folder is refused.
    std::thread([&] { asRoot = replyLossOutcome([&] { StorageGuardReplyLossScope::make(valid); }); }).join();
    EXPECT_EQ(asRoot, "unsafeScope") << "root is refused before anything is touched";
    EXPECT_TRUE(std::filesystem::is_empty(valid));

    // The next four folders each break one condition that `valid` meets: a hidden entry inside, a
    // mode open to others, root as the owner, and a symbolic link in place of a folder. `tampered`
    // starts out acceptable and is changed only after its fixture is made.
    const std::string nonEmpty = folders.make(kUnprivilegedUid, 0700);
    std::ofstream(nonEmpty + "/.hidden") << "x";
    ASSERT_EQ(::chown((nonEmpty + "/.hidden").c_str(), kUnprivilegedUid, kUnprivilegedUid), 0);
    const std::string open = folders.make(kUnprivilegedUid, 0755);
    const std::string foreign = folders.make(0, 0700);
    const std::string linked = folders.make(kUnprivilegedUid, 0700, valid);
    const std::string tampered = folders.make(kUnprivilegedUid, 0700);

    ReplyLossPermits permits;
    ASSERT_TRUE(permits.server.listening());
    const std::string socketFolder = std::filesystem::path(permits.server.endpoint().socketPath).parent_path();
    // The child runs as another user and needs search permission on this folder to reach the
    // socket inside it.
    ASSERT_EQ(::chmod(socketFolder.c_str(), 0755), 0);
    const auto run =
        guard_testing::runOwnTestAs(kUnprivilegedUid, "ReplyLossFixtureChild.MakesRunsOnceAndProves",
                                    {std::string(kReplyLossSocket) + "=" + permits.server.endpoint().socketPath,
                                     std::string(kReplyLossFolders) + "=" + valid + ":" + nonEmpty + ":" + open + ":" +
                                         foreign + ":" + linked + ":" + tampered});
    EXPECT_TRUE(run.passed) << run.output;
    // The child calls executeOnce three times, but only the first call gets as far as asking for a
    // permit. The repeated run and the tampered one both stop at the fixture check.
    EXPECT_EQ(permits.server.requestsOf("prepareFileOperation:authorization:withReply:"), 1u)
        << "the tampered fixture never asked";
}

// Runs only as the child of the test above.
TEST(ReplyLossFixtureChild, MakesRunsOnceAndProves) {
    const char* socket = std::getenv(kReplyLossSocket);
    const char* list = std::getenv(kReplyLossFolders);
    if (!socket || !list) GTEST_SKIP() << "runs as the child of MadeOnlyByAnUnprivilegedUserInAnEmptyPrivateFolder";
    ASSERT_NE(::geteuid(), 0u);
    std::vector<std::string> folders;
    // Cuts off one path per round: "a:b" gives "a" and leaves "b", then no colon is found, substr
    // takes the whole of "b" and the empty rest ends the loop.
    for (std::string rest = list; !rest.empty();) {
        const size_t colon = rest.find(':');
        folders.push_back(rest.substr(0, colon));
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    ASSERT_EQ(folders.size(), 6u);
    // Indexes 1 to 4 are the non-empty, open, foreign and linked folders; 0 is the valid one and 5
    // the one tampered with later.
    for (size_t refused = 1; refused < 5; ++refused) {
        SCOPED_TRACE(folders[refused]);
        EXPECT_EQ(replyLossOutcome([&] { StorageGuardReplyLossScope::make(folders[refused]); }), "unsafeScope");
    }

    std::unique_ptr<StorageGuardReplyLossScope> scope;
    ASSERT_EQ(replyLossOutcome([&] { scope = StorageGuardReplyLossScope::make(folders[0]); }), "none");
    EXPECT_EQ(scope->state(), (StorageGuardReplyLossScope::State{0, false, false}));

    // The rename's call goes through the protection's rules, which hold the permit.
    testing::RecordingEventService events;
    events.memory->setEnabled(true);
    testing::SyscallGate gate(events.source, events.clock, true);
    const Uuid owner = randomUuid();
    const auto token = ProcessToken::current()->bytes();
    // The permit is issued for this process's token and for exactly what the scope captured, so it
    // has to come after make and before executeOnce. `owner` is kept because the same value is
    // needed to remove the grant afterwards.
    const auto grant = events.memory->withOperations([&](StorageGuardOperationGrants& grants) {
        return grants.issue(owner, {token.begin(), token.end()}, scope->capture()->spec, scope->capture()->frozen,
                            uint64_t(events.clock->now().count()));
    });
    ASSERT_TRUE(grant);
    StorageGuardClientEndpoint endpoint;
    endpoint.socketPath = socket;
    endpoint.serviceExecutable = protection_testing::testExecutable();
    // A fixed form stands in for a real authorization; the scripted handlers do not look at it.
    endpoint.acquireRight = [](bool, const std::string&) {
        StorageGuardAuthorizationLease::Form form;
        form.fill(7);
        return std::make_unique<StorageGuardAuthorizationLease>(form);
    };
    const auto table = gate.calls();
    // The members are filled by position: unlinkat, renameat2, openat. The client then makes these
    // calls through the gate's table.
    endpoint.fileCalls = {table.unlinkat, table.renameat2, table.openat};

    std::vector<StorageGuardOperationTrace::Sample> samples;
    auto trace = std::make_shared<StorageGuardOperationTrace>(
        [&](const StorageGuardOperationTrace::Sample& sample) { samples.push_back(sample); });
    // The caller sees an unavailable service although the rename has taken place. That is the lost
    // reply being staged: the state below reports both a successful transaction and a suppressed
    // completion, and the file is found under its new name.
    EXPECT_EQ(replyLossOutcome([&] { scope->executeOnce(endpoint, trace); }), "client unavailable");
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back(),
              (StorageGuardOperationTrace::Sample{StorageGuardOperationTrace::Stage::diagnosticCompletionSuppressed,
                                                  false, "none", 0}));
    // The comparison needs a present value that is also true; an empty result from withOperations
    // fails just as false does.
    EXPECT_EQ(events.memory->withOperations(
                  [&](StorageGuardOperationGrants& grants) { return grants.remove(grant->id, owner); }),
              std::optional<bool>(true))
        << "the rename used the permit";
    // Only the new name is accepted as proof. The old path, checked next, gives invalidCompletion.
    EXPECT_EQ(replyLossOutcome([&] { scope->verifyRenamedFixture(scope->directoryPath() + "/renamed.tva"); }), "none");
    EXPECT_EQ(replyLossOutcome([&] { scope->verifyRenamedFixture(scope->directoryPath() + "/source.tva"); }),
              "invalidCompletion");
    // The first run renamed source.tva away, so the fixture no longer matches. The refused call
    // leaves the count alone: executionCalls is still 1 in the state checked next.
    EXPECT_EQ(replyLossOutcome([&] { scope->executeOnce(endpoint, trace); }), "changed")
        << "the fixture check comes first";
    EXPECT_EQ(encodeJSON(scope->state()).dump(),
              R"({"executionCalls":1,"normalTransactionSucceeded":true,"completionSuppressed":true})");
    StorageGuardReplyLossScope::State decoded;
    decodeJSON(nlohmann::json::parse(encodeJSON(scope->state()).dump()), decoded);
    EXPECT_EQ(decoded, scope->state());
    EXPECT_THROW(decodeJSON(nlohmann::json::parse(R"({"executionCalls":1,"completionSuppressed":true})"), decoded),
                 RecordDecodingError);

    // A second link to the source, or a job folder opened to others, is a
    // changed fixture: nothing is renamed.
    std::unique_ptr<StorageGuardReplyLossScope> other;
    ASSERT_EQ(replyLossOutcome([&] { other = StorageGuardReplyLossScope::make(folders[5]); }), "none");
    const std::string source = other->directoryPath() + "/source.tva";
    // A hard link changes no content, only the link count of the same file, from 1 to 2.
    ASSERT_EQ(::link(source.c_str(), (other->directoryPath() + "/second.tva").c_str()), 0);
    EXPECT_EQ(replyLossOutcome([&] { other->executeOnce(endpoint, trace); }), "changed");
    EXPECT_TRUE(std::filesystem::exists(source));
    // Taking the extra link away makes the fixture valid again, which shows that the link alone
    // caused the refusal. It also leaves the mode change below as the only reason for the next
    // one.
    ASSERT_EQ(::unlink((other->directoryPath() + "/second.tva").c_str()), 0);
    EXPECT_EQ(replyLossOutcome([&] { other->verifyFixture(); }), "none");
    ASSERT_EQ(::chmod(other->directoryPath().c_str(), 0755), 0);
    EXPECT_EQ(replyLossOutcome([&] { other->verifyDirectories(); }), "changed");

    // The folder is no longer empty: a second run there is refused.
    EXPECT_EQ(replyLossOutcome([&] { StorageGuardReplyLossScope::make(folders[0]); }), "unsafeScope");
}

TEST(ReplyLossFixtureState, ARecordOfTheThreeCountersAndNothingElse) {
    using State = StorageGuardReplyLossScope::State;
    // Compared as text, so the order of the keys is checked as well. It is not alphabetical, which
    // is the order a plain nlohmann::json object would print.
    EXPECT_EQ(encodeJSON(State{}).dump(),
              R"({"executionCalls":0,"normalTransactionSucceeded":false,"completionSuppressed":false})");
    // Starts from values the input must overwrite: 7 becomes 1 and completionSuppressed goes from
    // true to false. A field left untouched by the decoder would show.
    State decoded{7, true, true};
    decodeJSON(nlohmann::json::parse(R"({"completionSuppressed":false,"executionCalls":1,)"
                                     R"("normalTransactionSucceeded":true,"directory":"/var/tmp/x","extra":[1]})"),
               decoded);
    EXPECT_EQ(decoded, (State{1, true, false})) << "unknown keys are ignored";
    for (const char* missing : {"executionCalls", "normalTransactionSucceeded", "completionSuppressed"}) {
        // A fresh object each round, so exactly one key is absent at a time and each of the three
        // is shown to be required.
        nlohmann::json object = encodeJSON(State{1, true, true});
        object.erase(missing);
        EXPECT_THROW(decodeJSON(object, decoded), RecordDecodingError) << missing;
    }
    const State base{1, true, true};
    // Each row differs from `base` in a single field, so equality and the encoded text must both
    // take account of every field.
    for (const State& other : {State{2, true, true}, State{1, false, true}, State{1, true, false}}) {
        EXPECT_NE(other, base);
        EXPECT_NE(encodeJSON(other).dump(), encodeJSON(base).dump());
    }
    EXPECT_EQ(State(base), base);
}

TEST(ReplyLossFixtureState, FailureCasesInTheirOrder) {
    // replyLossOutcome turns these numbers into words, so reordering the enum would make other
    // tests report the wrong failure.
    const ScopeFailure order[] = {ScopeFailure::unsafeScope, ScopeFailure::changed, ScopeFailure::tooLarge,
                                  ScopeFailure::invalidCompletion};
    for (int index = 0; index < 4; ++index) EXPECT_EQ(int(order[index]), index);
}

// Two folders, one for a scope with a close hook and one for a scope without, so that the default
// way of closing is checked too.
TEST(ReplyLossFixture, ReleasedRightAfterSetUpItsDescriptorsCloseOnTheAnchorsQueue) {
    if (::geteuid() != 0) GTEST_SKIP() << "making folders of another user needs root";
    ReplyLossFolders folders;
    const std::string hooked = folders.make(kUnprivilegedUid, 0700);
    const std::string plain = folders.make(kUnprivilegedUid, 0700);
    const auto run = guard_testing::runOwnTestAs(kUnprivilegedUid, "ReplyLossFixtureChild.ClosesLastOpenedFirst",
                                                 {std::string(kReplyLossTeardownFolders) + "=" + hooked + ":" + plain});
    EXPECT_TRUE(run.passed) << run.output;
}

// Runs only as the child of the test above.
TEST(ReplyLossFixtureChild, ClosesLastOpenedFirst) {
    const char* list = std::getenv(kReplyLossTeardownFolders);
    if (!list) GTEST_SKIP() << "runs as the child of ReleasedRightAfterSetUpItsDescriptorsCloseOnTheAnchorsQueue";
    const std::string text = list;
    const std::string hooked = text.substr(0, text.find(':')), plain = text.substr(text.find(':') + 1);

    struct Closed {
        std::string target;
        std::thread::id thread;
    };
    // The hook runs on another thread than the test, so the list needs a lock while it grows.
    std::mutex closedLock;
    std::vector<Closed> closed;
    std::unique_ptr<StorageGuardReplyLossScope> scope;
    ASSERT_EQ(replyLossOutcome([&] {
                  // The hook replaces the closing itself, so it has to call ::close, and it reads
                  // the descriptor's target first.
                  scope = StorageGuardReplyLossScope::make(hooked, [&](int fd) {
                      std::lock_guard hold(closedLock);
                      closed.push_back({replyLossDescriptorTarget(fd), std::this_thread::get_id()});
                      ::close(fd);
                  });
              }),
              "none");
    EXPECT_EQ(encodeJSON(scope->state()).dump(),
              R"({"executionCalls":0,"normalTransactionSucceeded":false,"completionSuppressed":false})");
    // Copied now, because the paths are compared after the scope is gone.
    const std::string job = scope->directoryPath();
    scope.reset();
    // Destroying the scope leaves the closing to the queue. Draining waits for it, and only then
    // can `closed` be read without the lock.
    replyLossAnchors().drain();
    std::vector<std::string> targets;
    for (const Closed& entry : closed) {
        targets.push_back(entry.target);
        EXPECT_NE(entry.thread, std::this_thread::get_id()) << entry.target;
    }
    // The reverse of the opening order: the two files first, then the job folder, the folder
    // given, and the parent folder last.
    EXPECT_EQ(targets, (std::vector<std::string>{job + "/control.tva", job + "/source.tva", job, hooked,
                                                 StorageGuardReplyLossScope::kParentFolder}));

    // Without a hook the descriptors are closed all the same.
    const auto openTargets = [] {
        // Counts descriptors per target, since one path may be open several times. The iterator's
        // own descriptor is in both snapshots and does not disturb the comparison.
        std::map<std::string, int> targets;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            ++targets[replyLossDescriptorTarget(std::stoi(entry.path().filename().string()))];
        return targets;
    };
    auto before = openTargets();
    ASSERT_EQ(replyLossOutcome([&] { scope = StorageGuardReplyLossScope::make(plain); }), "none");
    const std::string plainJob = scope->directoryPath();
    scope.reset();
    replyLossAnchors().drain();
    // Not const, because operator[] inserts a zero for a target that is not open. A path absent
    // from both snapshots therefore compares 0 with 0.
    auto after = openTargets();
    for (const std::string& target : {plainJob + "/control.tva", plainJob + "/source.tva", plainJob, plain,
                                      std::string(StorageGuardReplyLossScope::kParentFolder)})
        EXPECT_EQ(after[target], before[target]) << target;
}

}  // namespace
}  // namespace tessarine
