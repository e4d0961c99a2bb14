// A managed operation on a closed storage as a user meets it: the shipped
// service with protection on, the real polkitd, a person at the polkit agent
// of the application's transaction, run by the storage's owner.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_operation_transaction.h"
#include "base/errors/error.h"
#include "platform/ipc/process_token.h"
#include "tests/guard/control/other_user.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/local_user.h"
#include "tests/support/process_files.h"
#include "tests/support/system_polkit.h"

namespace tessarine::guard_testing {
namespace {

using Action = StorageGuardOperationSpec::Action;

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Run as the storages' owner by the test below (skipped otherwise): one
// operation through the application's transaction, which a person at this
// process's agent approves as an administrator or declines.
TEST(GuardOperationClient, MakesTheCapturedOperationWithThePersonsAnswer) {
    const std::string socket = variable("TESSARINE_OPERATION_SOCKET");
    if (socket.empty()) GTEST_SKIP() << "run as a storage's owner by the operation test below";
    const std::string password = variable("TESSARINE_OPERATION_PASSWORD");
    testing::TemporaryFolder folder;
    testing::AnsweringAgent agent(folder.file("agent"), ::getpid(), variable("TESSARINE_OPERATION_ADMINISTRATOR"),
                                  password.empty() ? std::nullopt : std::optional<std::string>(password));
    ASSERT_TRUE(agent.registered()) << agent.steps();
    StorageGuardClientEndpoint endpoint;
    endpoint.socketPath = socket;
    endpoint.serviceExecutable = TESSARINE_GUARD_BINARY;
    endpoint.acquireRight = [](bool interactive, const std::string& right) {
        return std::make_unique<StorageGuardAuthorizationLease>(StorageGuardAuthorizationForm::make(
            interactive ? right : std::string(), ::getpid(), processStartTicks(::getpid()).value_or(0),
            uint64_t(MonotonicClock::system()->now().count()), 1));
    };
    StorageGuardOperationSpec spec;
    const std::string action = variable("TESSARINE_OPERATION_ACTION");
    spec.action = action == "rename" ? Action::rename : action == "trash" ? Action::trash : Action::delete_;
    spec.sourcePath = variable("TESSARINE_OPERATION_SOURCE");
    if (const std::string destination = variable("TESSARINE_OPERATION_DESTINATION"); !destination.empty())
        spec.destinationPath = destination;
    // The service's readiness follows every mount of the machine: an
    // operation that met its directory index being rebuilt ends before the
    // person is asked, and one approved while another mount of the machine
    // came or went is refused when the call is made (the service drops every
    // permit then); either is taken again. Not one that the folder's move
    // ended, nor a refusal expected: those are the point.
    const std::string expected = variable("TESSARINE_OPERATION_EXPECT");
    const bool movesFolder = !variable("TESSARINE_OPERATION_MOVE_FOLDER_TO").empty();
    std::string outcome;
    for (int attempt = 0; attempt < 5; ++attempt) {
        try {
            auto capture = captureStorageGuardOperation(spec);
            // Another process of the user's moves the file's folder after the capture.
            if (movesFolder)
                std::filesystem::rename(std::filesystem::path(spec.sourcePath).parent_path(),
                                        variable("TESSARINE_OPERATION_MOVE_FOLDER_TO"));
            const auto path = executeStorageGuardOperation(endpoint, std::move(capture),
                                                           std::make_shared<StorageGuardOperationTrace>(), nullptr);
            outcome = path ? "done at " + *path : "done";
        } catch (const std::exception& error) {
            outcome = "refused: " + describeError(error);
        } catch (StorageGuardOperationFailure failure) {
            outcome = "refused";
        } catch (StorageGuardClientFailure failure) {
            outcome = "refused";
        }
        const bool asked = agent.steps().find("asked") != std::string::npos;
        if (outcome.starts_with("done") || movesFolder || (asked && expected != "done")) break;
        ::usleep(200'000);
    }
    if (expected == "done") {
        const std::string result = variable("TESSARINE_OPERATION_RESULT");
        EXPECT_EQ(outcome, result.empty() ? "done" : "done at " + result) << agent.steps();
    } else {
        EXPECT_TRUE(outcome.starts_with("refused")) << outcome << "\n" << agent.steps();
    }
    // The person was asked, and answered or declined (a change the client
    // sees first ends the operation before anyone is asked).
    if (expected == "done" || password.empty()) {
        EXPECT_NE(agent.steps().find(password.empty() ? "declined" : "answered"), std::string::npos) << agent.steps();
    }
}

bool flagged(const std::string& path) { return flaggedImmutable(path, false); }

TEST_F(GuardService, ClosedStorageOperationsApprovedThroughPolkitMakeExactlyTheCapturedCall) {
    testing::SystemPolkit polkit;
    if (!polkit.skipReason().empty()) GTEST_SKIP() << polkit.skipReason();
    ASSERT_EQ(polkit.failure(), "");
    testing::LocalUser person("tcs" + std::to_string(::getpid()));
    ASSERT_TRUE(person.made());
    const uid_t owner = person.uid();
    // Tokens name a process inside an audit session: the children get this one's.
    {
        std::ofstream loginuid("/proc/self/loginuid");
        loginuid << owner;
    }
    const auto token = ProcessToken::current();
    if (!token || token->sessionid == ProcessToken::kNoSession)
        GTEST_SKIP() << "the kernel gives this process no audit session";

    RunningGuard guard;
    ASSERT_TRUE(guard.ready()) << guard.log();
    const std::string owned = guard.file("owned"), home = owned + "/home";
    const std::string trash = home + "/.local/share/Trash";
    for (const std::string& folder : {owned, owned + "/moving", home, home + "/.local", home + "/.local/share", trash,
                                      trash + "/files", trash + "/info"}) {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
        ::chmod(folder.c_str(), 0755);
    }
    // The service finds the user's Trash below the home the password database names.
    ASSERT_EQ(testing::runProgram({"usermod", "--home", home, person.name()}), 0);
    const std::vector<std::string> storages = {
        owned + "/Declined.tvc",  owned + "/Deleted.tvc",  owned + "/Renamed.tvc",      owned + "/Trashed.tva",
        owned + "/Replacing.tvc", owned + "/Replaced.tvc", owned + "/moving/Moving.tvc"};
    for (const std::string& storage : storages) {
        std::ofstream(storage) << storage;
        ASSERT_EQ(::chown(storage.c_str(), owner, owner), 0);
    }
    guard.relaunchWithProtection(true);
    ASSERT_TRUE(guard.ready()) << guard.log();
    ASSERT_TRUE(testing::eventually([&] { return std::all_of(storages.begin(), storages.end(), flagged); },
                                    std::chrono::seconds(30)))
        << guard.log();

    const auto operate = [&](const std::string& action, const std::string& source, const std::string& destination,
                             bool approve, const std::string& expect, const std::string& result = {},
                             const std::string& moveFolderTo = {}) {
        std::vector<std::string> variables = {"TESSARINE_OPERATION_SOCKET=" + guard.socket(),
                                              "TESSARINE_OPERATION_ADMINISTRATOR=" + polkit.administrator(),
                                              "TESSARINE_OPERATION_ACTION=" + action,
                                              "TESSARINE_OPERATION_SOURCE=" + source,
                                              "TESSARINE_OPERATION_DESTINATION=" + destination,
                                              "TESSARINE_OPERATION_EXPECT=" + expect,
                                              "TESSARINE_OPERATION_RESULT=" + result,
                                              "TESSARINE_OPERATION_MOVE_FOLDER_TO=" + moveFolderTo};
        if (approve) variables.push_back("TESSARINE_OPERATION_PASSWORD=" + polkit.password());
        const auto run = runOwnTestAs(owner, "GuardOperationClient.*", variables);
        EXPECT_TRUE(run.passed) << action << " " << source << "\n" << run.output << guard.log();
    };

    // Declined: nothing happens, and the file stays protected.
    operate("delete", storages[0], "", false, "refused");
    EXPECT_TRUE(std::filesystem::exists(storages[0]));
    EXPECT_TRUE(flagged(storages[0]));

    // Changed after the capture (its folder renamed by another of the user's
    // processes): nothing happens, though the person approves, and the file
    // stays protected at its new path, past the service's next rounds.
    operate("delete", storages[6], "", true, "refused", "", owned + "/moved");
    const std::string moved = owned + "/moved/Moving.tvc";
    EXPECT_TRUE(std::filesystem::exists(moved));
    for (int round = 0; round < 40; ++round) {
        ASSERT_TRUE(flagged(moved)) << round << "\n" << guard.log();
        ::usleep(100'000);
    }

    operate("delete", storages[1], "", true, "done");
    EXPECT_FALSE(std::filesystem::exists(storages[1]));

    // A rename and a move to the Trash keep the file protected at its new place.
    const std::string renamed = owned + "/Renamed again.tvc";
    operate("rename", storages[2], renamed, true, "done", renamed);
    EXPECT_FALSE(std::filesystem::exists(storages[2]));
    EXPECT_TRUE(flagged(renamed));
    operate("trash", storages[3], trash + "/files", true, "done", trash + "/files/Trashed.tva");
    EXPECT_FALSE(std::filesystem::exists(storages[3]));
    EXPECT_TRUE(flagged(trash + "/files/Trashed.tva"));
    EXPECT_TRUE(std::filesystem::exists(trash + "/info/Trashed.tva.trashinfo"));
    // A replace: both files are closed storages, both flags lifted for the one rename.
    operate("rename", storages[4], storages[5], true, "done", storages[5]);
    EXPECT_FALSE(std::filesystem::exists(storages[4]));
    EXPECT_EQ(testing::processFileText(storages[5]), storages[4]);
    EXPECT_TRUE(flagged(storages[5]));

    // Protection off: every flag goes, at the new places too.
    guard.relaunchWithProtection(false);
    ASSERT_TRUE(guard.ready()) << guard.log();
    EXPECT_TRUE(testing::eventually([&] {
        return !flagged(storages[0]) && !flagged(renamed) && !flagged(trash + "/files/Trashed.tva") &&
               !flagged(storages[5]) && !flagged(moved);
    })) << guard.log();
}

}  // namespace
}  // namespace tessarine::guard_testing
