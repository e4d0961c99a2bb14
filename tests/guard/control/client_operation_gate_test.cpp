// The application's calls of a guarded file operation, made as an
// unprivileged process through the protection's event rules: each passes
// once with a permit and is refused without one.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/protection/storage_guard_failure_codes.h"
#include "app/protection/storage_guard_operation_call.h"
#include "app/protection/storage_guard_operation_transaction.h"
#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"
#include "tests/guard/control/other_user.h"
#include "tests/guard/events/recording_event_service.h"
#include "tests/support/syscall_gate.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::guard_testing {
namespace {

using GateAction = StorageGuardOperationSpec::Action;
// The parent test sets this for its child. Its absence is how the child test tells an ordinary run
// of the binary, which it skips, from the run it is meant for.
constexpr const char* kGateFolderVariable = "TESSARINE_TEST_GATE_FOLDER";

// A symbolic link counts as present even when its target is gone, because lstat does not follow
// it. Any lstat failure counts as absent.
bool gatedPathExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The rules with the switch on, and the client's calls routed through them.
struct GatedClient {
    // The members with default initialisers exist before this body runs, so the gate's table can
    // be read here.
    explicit GatedClient(std::string root) : root(std::move(root)) {
        events.memory->setEnabled(true);
        const auto table = gate.calls();
        calls = {table.unlinkat, table.renameat2, table.openat};
    }
    std::shared_ptr<const StorageGuardOperationCapture> capture(GateAction action, const std::string& name,
                                                                std::optional<std::string> destination) {
        // The temporary stream is destroyed at the end of this statement, so the file is written
        // and closed before it is captured.
        std::ofstream(root + "/" + name) << "storage";
        StorageGuardOperationSpec spec;
        spec.action = action;
        spec.sourcePath = root + "/" + name;
        spec.destinationPath = std::move(destination);
        return captureStorageGuardOperation(spec);
    }
    // The grant the service's runtime issues with a permit.
    bool grant(const StorageGuardOperationCapture& capture) {
        // Client and service are one process here, so the token the grant is bound to is this
        // process's own. The time comes from the clock the gate also uses, so both measure the
        // grant's age alike.
        const auto token = ProcessToken::current()->bytes();
        const auto entry = events.memory->withOperations([&](StorageGuardOperationGrants& grants) {
            return grants.issue(owner, {token.begin(), token.end()}, capture.spec, capture.frozen,
                                uint64_t(events.clock->now().count()));
        });
        // Kept only on success: after a failed grant, permit still holds its earlier value.
        if (entry) permit = entry->id;
        return entry.has_value();
    }
    // The receipt's removal of the grant: whether the permit was used.
    std::optional<bool> finish() {
        return events.memory->withOperations(
            [&](StorageGuardOperationGrants& grants) { return grants.remove(permit, owner); });
    }
    // The call's failure word and code; {"none", 0} when it succeeded.
    StorageGuardFailureCode perform(const StorageGuardOperationCapture& capture, std::optional<std::string>* result,
                                    const StorageGuardFileCalls* through = nullptr) {
        StorageGuardOperationTrace trace;
        try {
            // Without `through` the gated calls are used. A throw skips the assignment to result,
            // so a refused call leaves the caller's value as it was.
            auto path = performStorageGuardOperationCall(capture, trace, through ? *through : calls);
            if (result) *result = std::move(path);
            return {"none", 0};
        } catch (...) {
            return storageGuardFailureCode(std::current_exception());
        }
    }

    std::string root;
    Uuid owner = randomUuid();
    Uuid permit;
    testing::RecordingEventService events;
    // Must stay below events: members are initialised in declaration order, and the gate takes its
    // source and clock from there.
    testing::SyscallGate gate{events.source, events.clock, true};
    StorageGuardFileCalls calls;
};

const StorageGuardFailureCode kGateRefusal{kPOSIXErrorDomain, EPERM};

TEST(ClientOperationGateTest, PermittedCallsPassTheRulesOnceAsAnUnprivilegedClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
    testing::TemporaryFolder folder;
    // The child creates its files and folders here under the unprivileged uid, which it could not
    // do in a folder owned by root.
    ASSERT_EQ(::chown(folder.path().c_str(), kUnprivilegedUid, kUnprivilegedUid), 0);
    const auto run = runOwnTestAs(kUnprivilegedUid, "ClientOperationGateChild.CallsThroughTheRules",
                                  {std::string(kGateFolderVariable) + "=" + folder.path()});
    EXPECT_TRUE(run.passed) << run.output;
}

// Runs only as the child of the test above.
TEST(ClientOperationGateChild, CallsThroughTheRules) {
    const char* folder = std::getenv(kGateFolderVariable);
    if (!folder) GTEST_SKIP() << "runs as the child of PermittedCallsPassTheRulesOnceAsAnUnprivilegedClient";
    ASSERT_NE(::geteuid(), 0u);
    // The root is resolved once, and the captured paths and expected results are all built from
    // it, so a symbolic link in the temporary path cannot make them differ.
    GatedClient client(std::filesystem::canonical(folder).string());
    const std::string& root = client.root;
    std::filesystem::create_directories(root + "/moved");
    const std::string trash = root + "/home/.local/share/Trash";
    std::filesystem::create_directories(trash + "/files");
    std::filesystem::create_directories(trash + "/info");

    struct Case {
        GateAction action;
        const char* name;
        std::optional<std::string> destination;
        std::optional<std::string> result;
    };
    // The destination differs in kind: a rename names the full new path, while a move to the Trash
    // names the folder and the result adds the file name, as in files/trash.tvc. A deletion has
    // neither.
    const std::vector<Case> cases = {
        {GateAction::delete_, "delete.tvc", std::nullopt, std::nullopt},
        {GateAction::rename, "rename.tvc", root + "/moved/renamed.tvc", root + "/moved/renamed.tvc"},
        {GateAction::trash, "trash.tvc", trash + "/files", trash + "/files/trash.tvc"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto capture = client.capture(item.action, item.name, item.destination);
        ASSERT_TRUE(capture);
        std::optional<std::string> result;
        // Without a permit the rules refuse, and a refused move to the Trash leaves no info file.
        EXPECT_EQ(client.perform(*capture, &result), kGateRefusal);
        EXPECT_TRUE(gatedPathExists(root + "/" + item.name));
        EXPECT_FALSE(gatedPathExists(trash + "/info/trash.tvc.trashinfo"));

        ASSERT_TRUE(client.grant(*capture));
        // The capture refused above is used again, so this also shows that the refusal left the
        // source file matching it.
        EXPECT_EQ(client.perform(*capture, &result), (StorageGuardFailureCode{"none", 0}));
        EXPECT_EQ(result, item.result);
        EXPECT_FALSE(gatedPathExists(root + "/" + item.name));
        EXPECT_EQ(gatedPathExists(trash + "/info/trash.tvc.trashinfo"), item.action == GateAction::trash);
        EXPECT_EQ(client.finish(), std::optional<bool>(true));
    }

    // A destination that appears between the last check and the call is
    // never replaced: the kernel refuses a no-replace rename onto a taken
    // name (EEXIST) before any permission is asked, gated or not.
    struct Race {
        const char* name;
        bool gated;
        StorageGuardFailureCode expected;
    };
    for (const Race& race : {Race{"gated", true, StorageGuardFailureCode{kPOSIXErrorDomain, EEXIST}},
                             Race{"system calls", false, StorageGuardFailureCode{kPOSIXErrorDomain, EEXIST}}}) {
        SCOPED_TRACE(race.name);
        const std::string name = std::string("late-") + (race.gated ? "gated" : "plain") + ".tvc";
        const std::string destination = root + "/moved/" + name;
        const auto capture = client.capture(GateAction::rename, name, destination);
        // The plain pass gets a grant too, so that finish() has an entry to report on in both
        // passes.
        ASSERT_TRUE(capture && client.grant(*capture));
        const StorageGuardFileCalls through = race.gated ? client.calls : StorageGuardFileCalls{};
        // The wrapper replaces renameat2 alone and forwards to `through`, which it holds by
        // reference; both live until the end of this pass.
        StorageGuardFileCalls racing = through;
        racing.renameat2 = [&](int from, const char* oldName, int to, const char* newName, unsigned flags) {
            // Written inside the call itself, after the operation's own checks have passed, so
            // only the no-replace flag handed on below can still protect the file.
            std::ofstream(destination) << "appeared";
            return through.renameat2(from, oldName, to, newName, flags);
        };
        EXPECT_EQ(client.perform(*capture, nullptr, &racing), race.expected);
        EXPECT_TRUE(gatedPathExists(root + "/" + name));
        std::ifstream kept(destination);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "appeared");
        // The permit is still unused in both passes: gated, EEXIST comes before the rules are
        // asked; plain, the call never goes through them.
        EXPECT_EQ(client.finish(), std::optional<bool>(false));
    }
}

}  // namespace
}  // namespace tessarine::guard_testing
