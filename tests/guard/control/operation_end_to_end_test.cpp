// A guarded file operation from end to end: the application's transaction,
// as an unprivileged process, against the real control server and runtime,
// its calls passing the real event rules through the simulated source.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/protection/storage_guard_failure_codes.h"
#include "tests/guard/control/mounted_runtime_access.h"
#include "tests/guard/control/unprivileged_operation_client.h"
#include "tests/support/scoped_tmpfs.h"

namespace tessarine::guard_testing {
namespace {

using EndToEndAction = StorageGuardOperationSpec::Action;
using EndToEndStage = StorageGuardOperationTrace::Stage;
constexpr const char* kEndToEndChild = "TESSARINE_TEST_END_TO_END_CHILD";

// The client with an open storage and a volume of its own.
class OperationEndToEndChild : public UnprivilegedOperationClient {
protected:
    void SetUp() override {
        if (!std::getenv(kEndToEndChild)) GTEST_SKIP() << "runs as the child of OperationEndToEnd";
        UnprivilegedOperationClient::SetUp();
    }
    void whileRoot() override {
        leased = leaseOpenStorage(openStorage());
        ASSERT_TRUE(leased);
        // A volume of its own, so that its Trash is the user's ".Trash-65534" at its top.
        volume = std::make_unique<testing::ScopedTmpfs>(files(), "size=4m,mode=0755,uid=65534,gid=65534");
        ASSERT_TRUE(volume->mounted());
    }
    // Flags come off as root only.
    void backAsRoot() override {
        if (leased) releaseOpenStorage(*leased);
    }
    void TearDown() override {
        UnprivilegedOperationClient::TearDown();
        volume.reset();
    }

    std::string files() const { return folder.file("files"); }
    std::string openStorage() const { return folder.file("open.tvc"); }
    std::string storage(const std::string& name) const {
        const std::string path = files() + "/" + name;
        std::ofstream(path) << "storage";
        return path;
    }
    std::shared_ptr<const StorageGuardOperationCapture> capture(EndToEndAction action, const std::string& source,
                                                                std::optional<std::string> destination = {}) {
        StorageGuardOperationSpec spec;
        spec.action = action;
        spec.sourcePath = source;
        spec.destinationPath = std::move(destination);
        return captureStorageGuardOperation(spec);
    }
    // The word and code of the operation's failure; {"none", 0} on success.
    StorageGuardFailureCode run(const std::shared_ptr<const StorageGuardOperationCapture>& captured,
                                std::optional<std::string>* result = nullptr,
                                std::function<void(const StorageGuardOperationTrace::Sample&)> onSample = nullptr) {
        auto trace = std::make_shared<StorageGuardOperationTrace>(std::move(onSample));
        try {
            auto path = executeStorageGuardOperation(endpoint, captured, trace);
            if (result) *result = std::move(path);
            return {"none", 0};
        } catch (...) {
            return storageGuardFailureCode(std::current_exception());
        }
    }

    std::unique_ptr<testing::ScopedTmpfs> volume;
    std::optional<StorageGuardMountLease> leased;
};

const StorageGuardFailureCode kSucceeded{"none", 0};

// A storage that is open (leased for its mount) gets no permit; the
// inspection of the refusal says it must be ejected first.
TEST_F(OperationEndToEndChild, AnOpenStorageMustBeEjectedFirst) {
    const int prepares = prepared;
    const int before = allowedCalls;
    EXPECT_EQ(run(capture(EndToEndAction::delete_, openStorage())),
              storageGuardFailureCode(std::make_exception_ptr(StorageGuardOperationFailure::unmountRequired)));
    EXPECT_EQ(storageGuardFailureCode(std::make_exception_ptr(StorageGuardOperationFailure::unmountRequired)).code, 0);
    EXPECT_EQ(prepared - prepares, 1);
    EXPECT_EQ(allowedCalls, before);
    EXPECT_TRUE(std::filesystem::exists(openStorage()));
}

TEST(OperationEndToEnd, AnUnprivilegedClientActsOnClosedStoragesThroughTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "the control server starts as root only";
    for (const char* name :
         {"AnOpenStorageMustBeEjectedFirst", "DeleteRenameAndTrashEachPassOneGatedCall",
          "APermitFencesItsFolderAndIsTheProcessOnlyOne", "ARenameDestinationThatAppearsIsNeverReplaced"}) {
        const auto run =
            runOwnTestAs(0, std::string("OperationEndToEndChild.") + name, {std::string(kEndToEndChild) + "=1"});
        EXPECT_TRUE(run.passed) << run.output;
    }
}

TEST_F(OperationEndToEndChild, DeleteRenameAndTrashEachPassOneGatedCall) {
    ASSERT_NE(::geteuid(), 0u);
    {
        SCOPED_TRACE("delete");
        const std::string source = storage("delete.tvc");
        // Without a permit the rules refuse the same call.
        EXPECT_NE(gate->calls().unlinkat(AT_FDCWD, source.c_str(), 0), 0);
        EXPECT_EQ(errno, EPERM);
        const int before = allowedCalls;
        EXPECT_EQ(run(capture(EndToEndAction::delete_, source)), kSucceeded);
        EXPECT_FALSE(std::filesystem::exists(source));
        EXPECT_EQ(allowedCalls - before, 1);
    }
    {
        SCOPED_TRACE("rename");
        ASSERT_EQ(::mkdir((files() + "/moved").c_str(), 0755), 0);
        const std::string source = storage("rename.tvc");
        std::optional<std::string> result;
        const int before = allowedCalls;
        EXPECT_EQ(run(capture(EndToEndAction::rename, source, files() + "/moved/renamed.tvc"), &result), kSucceeded);
        EXPECT_EQ(result, files() + "/moved/renamed.tvc");
        EXPECT_TRUE(std::filesystem::exists(files() + "/moved/renamed.tvc"));
        EXPECT_EQ(allowedCalls - before, 1);
    }
    {
        SCOPED_TRACE("trash");
        const std::string trash = files() + "/.Trash-" + std::to_string(kUnprivilegedUid);
        for (const std::string& folder : {trash, trash + "/files", trash + "/info"})
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
        const std::string source = storage("trash.tvc");
        std::optional<std::string> result;
        const int before = allowedCalls;
        EXPECT_EQ(run(capture(EndToEndAction::trash, source, trash + "/files"), &result), kSucceeded);
        EXPECT_EQ(result, trash + "/files/trash.tvc");
        EXPECT_FALSE(std::filesystem::exists(source));
        std::ifstream info(trash + "/info/trash.tvc.trashinfo");
        const std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
        // Below the volume's own Trash the path is relative to the volume's top.
        EXPECT_TRUE(text.starts_with("[Trash Info]\nPath=trash.tvc\nDeletionDate=")) << text;
        EXPECT_EQ(allowedCalls - before, 1);
    }
    // Each receipt was sent and said the permit was used (else the
    // operation fails as not consumed); nothing is left in the service.
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(StorageGuardMountedRuntimeAccess::operationCaptureCount(*runtime), 0u);
}

// While the permit lives (the client is about to make its call): another
// process may not rename the folder above the file, and this process gets
// no second permit.
TEST_F(OperationEndToEndChild, APermitFencesItsFolderAndIsTheProcessOnlyOne) {
    ASSERT_EQ(::mkdir((files() + "/inner").c_str(), 0755), 0);
    const std::string source = files() + "/inner/held.tvc";
    std::ofstream(source) << "storage";
    const std::string other = storage("other.tvc");
    testing::SyscallGate elsewhere(events->source, clock);
    const auto parent = ProcessToken::ofProcess(::getppid());
    ASSERT_TRUE(parent);
    elsewhere.actAs(*parent);

    int folderRename = 0;
    int folderRenameError = 0;
    StorageGuardFailureCode second{"unset", -1};
    const auto onSample = [&](const StorageGuardOperationTrace::Sample& sample) {
        if (sample.stage != EndToEndStage::syscall || sample.failed) return;
        folderRename = elsewhere.calls().renameat2(AT_FDCWD, (files() + "/inner").c_str(), AT_FDCWD,
                                                   (files() + "/moved-away").c_str(), RENAME_NOREPLACE);
        folderRenameError = errno;
        second = run(capture(EndToEndAction::delete_, other));
    };
    EXPECT_EQ(run(capture(EndToEndAction::delete_, source), nullptr, onSample), kSucceeded);
    EXPECT_EQ(folderRename, -1);
    EXPECT_EQ(folderRenameError, EPERM);
    EXPECT_TRUE(std::filesystem::exists(files() + "/inner"));
    EXPECT_NE(second, kSucceeded);
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_FALSE(std::filesystem::exists(source));
    // Once the first has finished, the same process gets its permit.
    EXPECT_EQ(run(capture(EndToEndAction::delete_, other)), kSucceeded);
}

TEST_F(OperationEndToEndChild, ARenameDestinationThatAppearsIsNeverReplaced) {
    {
        SCOPED_TRACE("after the capture");
        const std::string source = storage("late.tvc");
        const auto captured = capture(EndToEndAction::rename, source, files() + "/taken.tvc");
        storage("taken.tvc");
        EXPECT_EQ(run(captured),
                  storageGuardFailureCode(std::make_exception_ptr(StorageGuardOperationFailure::changed)));
        EXPECT_TRUE(std::filesystem::exists(source));
    }
    {
        SCOPED_TRACE("just before the call");
        const std::string source = storage("later.tvc");
        const std::string destination = files() + "/appeared.tvc";
        const auto onSample = [&](const StorageGuardOperationTrace::Sample& sample) {
            if (sample.stage == EndToEndStage::syscall && !sample.failed) std::ofstream(destination) << "appeared";
        };
        const auto outcome = run(capture(EndToEndAction::rename, source, destination), nullptr, onSample);
        EXPECT_EQ(outcome.code, EEXIST) << outcome.word;
        EXPECT_TRUE(std::filesystem::exists(source));
        std::ifstream kept(destination);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "appeared");
    }
}

}  // namespace
}  // namespace tessarine::guard_testing
