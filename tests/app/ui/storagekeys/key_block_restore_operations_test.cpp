/*
 * Drives the restore hooks against a recording engine, real files in a folder and an in-memory
 * keychain, so that what reaches the engine and what becomes of saved passwords can be checked
 * without a real key block. The fixture's prepare runs the hook to its end and returns either a
 * preparation or the exception it threw. A test then calls commit or discard on that preparation,
 * which comes back to the same recorder through the plan. The recorder's state lasts for a whole
 * test, so the tests with rows clear its calls before each preparation. The last test goes through
 * the model and scripted file panels instead.
 */
#include "app/ui/storagekeys/key_block_restore_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/runtime/error_texts.h"
#include "app/ui/storagekeys/live_storage_header_restore_hooks.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "platform/random/random_uuid.h"
#include "tests/app/ui/storagekeys/storage_header_backup_test_support.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/local_mount_test_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/scripted_file_panels.h"

namespace tessarine {
namespace {

using KeyFiles = StorageHeaderRestoreModel::KeyFiles;

// F_GETFD changes nothing and fails for a number that is not open. Descriptor numbers are reused,
// so the answer holds only for the moment of the call.
bool restoreDescriptorIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// An engine that records what reaches it; its plan's commit does what the
// test makes it do to the file.
struct RecordingRestoreEngine {
    // Holds the engine's calls in order. An empty list after a preparation shows that the hook
    // stopped before it asked the engine for anything.
    std::vector<std::string> calls;
    std::string password;
    size_t keyFileCount = 0;
    // Both modes stay -1 until prepare has run. A failed fcntl would leave 3 after masking, since
    // -1 & O_ACCMODE is 3, which equals neither O_RDONLY nor O_RDWR.
    int containerMode = -1;
    int backupMode = -1;
    // Starts true and can only turn false, so it also stays true when no key file arrives. Check
    // it together with keyFileCount.
    bool keyFilesOpen = true;
    std::exception_ptr prepareFailure;
    std::exception_ptr commitFailure;
    std::exception_ptr discardFailure;
    std::function<void(const std::string& path)> duringCommit;
    std::string containerPath;

    // The engine over this recorder, which outlives it.
    std::shared_ptr<const KeyBlockRestoreEngine> engine() { return std::make_shared<Engine>(*this); }

private:
    class Engine final : public KeyBlockRestoreEngine {
    public:
        explicit Engine(RecordingRestoreEngine& recorder) : r_(recorder) {}

        // Looks at the descriptors and copies the password during the call, because the spans own
        // nothing and the descriptors are the caller's. The record is complete before a scripted
        // failure is thrown, so a failing prepare can be inspected too.
        std::shared_ptr<const KeyBlockRestorePlan> prepare(int fd, int backup, std::span<const uint8_t> typed,
                                                           std::span<const int32_t> keys,
                                                           const TVCSectorOpenCancellation*) const override {
            r_.calls.push_back("prepare");
            // F_GETFL returns status flags along with the access mode. The mask leaves just the
            // mode, which can then be compared with O_RDWR or O_RDONLY.
            r_.containerMode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
            r_.backupMode = ::fcntl(backup, F_GETFL) & O_ACCMODE;
            r_.password.assign(typed.begin(), typed.end());
            r_.keyFileCount = keys.size();
            for (int32_t key : keys) r_.keyFilesOpen &= restoreDescriptorIsOpen(key);
            if (r_.prepareFailure) std::rethrow_exception(r_.prepareFailure);
            return std::make_shared<Plan>(r_);
        }

    private:
        RecordingRestoreEngine& r_;
    };

    class Plan final : public KeyBlockRestorePlan {
    public:
        explicit Plan(RecordingRestoreEngine& recorder) : r_(recorder) {}

        // The call is recorded first, then the scripted failure is thrown, and the file is changed
        // last. A failing commit therefore leaves the container's bytes alone, even when
        // duringCommit is set.
        void commit() const override {
            r_.calls.push_back("commit");
            if (r_.commitFailure) std::rethrow_exception(r_.commitFailure);
            if (r_.duringCommit) r_.duringCommit(r_.containerPath);
        }
        void discard() const override {
            r_.calls.push_back("discard");
            if (r_.discardFailure) std::rethrow_exception(r_.discardFailure);
        }

    private:
        RecordingRestoreEngine& r_;
    };
};

struct CaughtPreparation {
    std::shared_ptr<StorageHeaderRestorePreparation> preparation;
    std::exception_ptr failure;
};

// Turns a thrown exception into a value, so a test can look at a failure and a success in the same
// way. The task is taken by value, which keeps it alive in the coroutine's frame while it is
// awaited.
QCoro::Task<CaughtPreparation> caughtPreparation(QCoro::Task<std::shared_ptr<StorageHeaderRestorePreparation>> task) {
    CaughtPreparation caught;
    try {
        caught.preparation = co_await std::move(task);
    } catch (...) {
        caught.failure = std::current_exception();
    }
    co_return caught;
}

// Gives a null failure the label "none", so that a comparison of labels also covers success and
// prints something readable when it does not hold.
std::string restoreFailureLabel(const std::exception_ptr& failure) {
    return failure ? testing::errorLabel(failure) : "none";
}

// A 1 MiB container, a backup file and key files in a folder of the test's
// own, and saved passwords in memory.
class KeyBlockRestoreOperationsTest : public ::testing::Test {
protected:
    // The members are built in the order of their declaration: manager_ gives the folder its path,
    // and items_ must exist before keychain_ is made from it. Reordering the fields would break
    // both.
    KeyBlockRestoreOperationsTest() : keychain_(items_) {
        std::ofstream(container(), std::ios::binary) << std::string(1 << 20, 'c');
        std::ofstream(backupPath(), std::ios::binary) << std::string(1536, 'b');
        engine_.containerPath = container();
    }
    std::string folder() const { return manager_.folder.path(); }
    std::string container() const { return folder() + "/Work.tvc"; }
    std::string backupPath() const { return folder() + "/Work.kbb"; }
    // Makes the selection on a thread of its own and joins it before reading the result, so the
    // captured references stay valid. The path must name a file that can be selected, as the
    // result is dereferenced directly.
    TVCKeyFileCapability capability(const std::string& path) {
        std::optional<TVCKeyFileCapability> made;
        std::thread([&] { made = StorageKeyFileSelection::make(path).capability; }).join();
        return *made;
    }
    TVCKeyFileCapability keyFile(const std::string& name) {
        std::ofstream(folder() + "/" + name) << name;
        return capability(folder() + "/" + name);
    }
    // The hooks are a local object, so waitFor has to finish the task before this method returns.
    // The preparation handed back is used after the hooks are gone.
    CaughtPreparation prepare(KeyFiles keyFiles, TVCKeyFileCapability backup) {
        LiveStorageHeaderRestoreHooks hooks(engine_.engine());
        QCoro::Task<CaughtPreparation> caught = caughtPreparation(
            hooks.prepare(StorageURL::fileURL(container()), "backup-pass", std::move(keyFiles), std::move(backup),
                          std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt)));
        return QCoro::waitFor(std::move(caught));
    }
    CaughtPreparation prepare() { return prepare({}, capability(backupPath())); }

    testing::FakeManager manager_;
    std::shared_ptr<MemoryKeychainItems> items_ = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue keychain_;
    RecordingRestoreEngine engine_;
};

TEST_F(KeyBlockRestoreOperationsTest, APreparationOpensTheContainerForWritingAndHoldsNoDescriptorAfterwards) {
    const CaughtPreparation prepared = prepare({keyFile("a.key"), keyFile("b.key")}, capability(backupPath()));
    ASSERT_FALSE(prepared.failure) << restoreFailureLabel(prepared.failure);
    EXPECT_EQ(engine_.calls, std::vector<std::string>{"prepare"});
    EXPECT_EQ(engine_.password, "backup-pass");
    EXPECT_EQ(engine_.containerMode, O_RDWR);
    EXPECT_EQ(engine_.backupMode, O_RDONLY);
    EXPECT_EQ(engine_.keyFileCount, 2u);
    EXPECT_TRUE(engine_.keyFilesOpen);
    // The preparation is still alive here, so this shows that it keeps no file in the folder open
    // between preparing and a later commit or discard.
    EXPECT_TRUE(testing::descriptorsUnder(folder()).empty());

    // A discard that fails is silent; the preparation's steps share one plan.
    engine_.discardFailure = std::make_exception_ptr(PlatformError::posix(EIO));
    // The failure is set after preparing and still takes effect, because the plan reads the
    // recorder when discard is called. A null result means that the EIO did not come through.
    EXPECT_FALSE(testing::failureOf(prepared.preparation->discard()));
    EXPECT_EQ(engine_.calls, (std::vector<std::string>{"prepare", "discard"}));
}

TEST_F(KeyBlockRestoreOperationsTest, APreparationFailsBeforeTheEngineForAFileThatIsNotAsChosen) {
    const struct {
        const char* name;
        std::function<void()> change;
    } rows[] = {
        {"backup changed after it was chosen", [this] { std::ofstream(backupPath(), std::ios::app) << "more"; }},
        {"backup removed", [this] { std::filesystem::remove(backupPath()); }},
        {"container missing", [this] { std::filesystem::remove(container()); }},
        {"container is a folder",
         [this] {
             std::filesystem::remove(container());
             std::filesystem::create_directory(container());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The row before may have left a file, nothing or a folder at this path. A folder would
        // keep the stream below from creating the container, so whatever is there goes first.
        std::filesystem::remove_all(container());
        std::ofstream(container(), std::ios::binary) << std::string(1 << 20, 'c');
        std::ofstream(backupPath(), std::ios::binary) << std::string(1536, 'b');
        // The capability is taken before the change, so it describes the backup as it was chosen.
        // Taken afterwards, it would match the longer file, and could not be made for the removed
        // one.
        const TVCKeyFileCapability backup = capability(backupPath());
        row.change();
        engine_.calls.clear();
        const CaughtPreparation prepared = prepare({}, backup);
        EXPECT_TRUE(prepared.failure);
        EXPECT_FALSE(prepared.preparation);
        EXPECT_TRUE(engine_.calls.empty());
        EXPECT_TRUE(testing::descriptorsUnder(folder()).empty());
    }
}

TEST_F(KeyBlockRestoreOperationsTest, AnAppendOnlyContainerFailsTheInspection) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting the append-only flag needs root";
    // An append-only file cannot be deleted, so the flag has to go before the fixture removes its
    // folder. The destructor does this on an early return too, and skips it when the flag was
    // never set.
    struct AppendOnly {
        std::string path;
        bool set = false;
        ~AppendOnly() {
            if (set) testing::runProgram({"chattr", "-a", path});
        }
    } flag{container()};
    if (testing::runProgram({"chattr", "+a", container()}) != 0) GTEST_SKIP() << "no append-only flag here";
    flag.set = true;
    const CaughtPreparation prepared = prepare();
    EXPECT_EQ(restoreFailureLabel(prepared.failure),
              testing::errorLabel(StorageSourceAccessError(StorageSourceAccessError::Kind::appendOnly)));
    EXPECT_TRUE(engine_.calls.empty());
}

TEST_F(KeyBlockRestoreOperationsTest, AContainerChangedSincePreparingIsNotCommitted) {
    const struct {
        const char* name;
        std::function<void()> change;
    } rows[] = {
        {"size", [this] { std::ofstream(container(), std::ios::app) << "x"; }},
        {"times",
         [this] {
             // UTIME_OMIT leaves the access time as it is, and the modification time moves to a
             // fixed moment. Size, bytes and inode stay the same, so the times alone must give the
             // change away.
             const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, container().c_str(), times, 0), 0);
         }},
        {"identity",
         [this] {
             // The copy exists beside the original before it is renamed over it, so it has another
             // inode. The path, size and bytes are as before, and only the identity of the file
             // differs.
             std::filesystem::copy_file(container(), container() + ".new");
             std::filesystem::rename(container() + ".new", container());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(container(), std::ios::binary | std::ios::trunc) << std::string(1 << 20, 'c');
        const Uuid fingerprint = StorageFileFingerprint(container()).identifier();
        SavedPasswordStore::save("current-pass", fingerprint, "Work.tvc", container());
        engine_.calls.clear();
        const CaughtPreparation prepared = prepare();
        ASSERT_FALSE(prepared.failure) << restoreFailureLabel(prepared.failure);
        // The change falls between a preparation that succeeded and its commit. The recorder must
        // then hold "prepare" alone, and the saved password must remain, since nothing was
        // written.
        row.change();
        EXPECT_EQ(restoreFailureLabel(testing::failureOf(prepared.preparation->commit())),
                  testing::errorLabel(StorageSourceAccessError(StorageSourceAccessError::Kind::changed)));
        EXPECT_EQ(engine_.calls, std::vector<std::string>{"prepare"});
        EXPECT_TRUE(SavedPasswordStore::hasPassword(fingerprint));
    }
}

TEST_F(KeyBlockRestoreOperationsTest, ACommitForgetsTheSavedPasswordsOfBeforeAndAfter) {
    // When the key block is rewritten, both fingerprints' passwords go, with two notifications.
    // When the file is gone after the commit, no new fingerprint can be taken, so just the old
    // password goes, with one. When the commit fails, both stay and nobody is notified.
    enum class Ending { rewritten, fingerprintLost, commitFails };
    const struct {
        const char* name;
        Ending ending;
        bool oldKept;
        bool newKept;
        int notifications;
    } rows[] = {
        {"the key block rewritten", Ending::rewritten, false, false, 2},
        {"no fingerprint afterwards", Ending::fingerprintLost, false, true, 1},
        {"a failed commit", Ending::commitFails, true, true, 0},
    };
    // 4096 bytes of 'k' and 1,044,480 of 'c' make 1 MiB again, so the container keeps its size and
    // differs from the old one only at its start.
    const std::string rewritten = std::string(4096, 'k') + std::string((1 << 20) - 4096, 'c');
    // Finds out beforehand which fingerprint the rewritten container will have, from a probe file
    // with the same bytes. This counts on equal contents giving an equal identifier under another
    // path.
    const Uuid newFingerprint = [&] {
        const std::string probe = folder() + "/probe.tvc";
        std::ofstream(probe, std::ios::binary) << rewritten;
        const Uuid identifier = StorageFileFingerprint(probe).identifier();
        std::filesystem::remove(probe);
        return identifier;
    }();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(container(), std::ios::binary | std::ios::trunc) << std::string(1 << 20, 'c');
        const Uuid oldFingerprint = StorageFileFingerprint(container()).identifier();
        // With equal fingerprints the two saves below would share one entry, and the rows could
        // not tell the old password from the new one.
        ASSERT_FALSE(oldFingerprint == newFingerprint);
        SavedPasswordStore::save("old-pass", oldFingerprint, "Work.tvc", container());
        SavedPasswordStore::save("new-pass", newFingerprint, "Work.tvc", container());
        engine_.calls.clear();
        engine_.commitFailure = row.ending == Ending::commitFails
                                    ? std::make_exception_ptr(TVCSectorFailure(TVMTVCResult{1, EIO}))
                                    : nullptr;
        engine_.duringCommit = [&](const std::string& path) {
            if (row.ending == Ending::rewritten) std::ofstream(path, std::ios::binary | std::ios::trunc) << rewritten;
            if (row.ending == Ending::fingerprintLost) std::filesystem::remove(path);
        };
        const CaughtPreparation prepared = prepare();
        ASSERT_FALSE(prepared.failure) << restoreFailureLabel(prepared.failure);
        int notifications = 0;
        // Registered after the two saves, so the count covers the commit alone. It is removed
        // before the counter it refers to goes out of scope, and before forgetAll clears up for
        // the next row.
        const uint64_t observer = SavedPasswordStore::addChangeObserver([&] { ++notifications; });
        const std::exception_ptr failure = testing::failureOf(prepared.preparation->commit());
        SavedPasswordStore::removeChangeObserver(observer);
        EXPECT_EQ(failure != nullptr, row.ending == Ending::commitFails);
        EXPECT_EQ(engine_.calls, (std::vector<std::string>{"prepare", "commit"}));
        EXPECT_EQ(SavedPasswordStore::hasPassword(oldFingerprint), row.oldKept);
        EXPECT_EQ(SavedPasswordStore::hasPassword(newFingerprint), row.newKept);
        EXPECT_EQ(notifications, row.notifications);
        SavedPasswordStore::forgetAll();
    }
}

TEST_F(KeyBlockRestoreOperationsTest, TheBackupPanelStandsAloneAndOffersBackupsAndContainers) {
    testing::ScriptedFilePanels panels;
    StorageHeaderRestoreModel model(testing::passwordSheetItem(container()), *manager_.manager,
                                    std::make_shared<LiveStorageHeaderRestoreHooks>(engine_.engine()));
    model.openPanel = defaultKeyBlockRestoreOpenPanel(panels);
    // One answer for each chooseBackup: the real backup, a path with no file, and an empty answer
    // for a cancelled panel.
    panels.answers = {{backupPath()}, {folder() + "/missing.kbb"}, {}};
    // The selection is made off the main actor and then handed over.
    const std::function<bool()> answered[] = {
        [&] { return model.backup().has_value(); },
        [&] { return model.errorMessage().has_value(); },
        [] { return true; },
    };
    // Each round waits for what its answer should bring about: a backup, then an error text. A
    // cancelled panel leaves no trace to wait for, so its condition holds at once.
    for (const std::function<bool()>& done : answered) {
        model.chooseBackup();
        ASSERT_TRUE(testing::pumpUntil(done));
        const FilePanelRequest& request = panels.requests.back();
        EXPECT_EQ(request.mode, FilePanelRequest::Mode::oneFile);
        EXPECT_EQ(request.message, "Select the key-block backup to restore");
        EXPECT_EQ(request.extensions, (std::vector<std::string>{"kbb", "tvc"}));
        EXPECT_EQ(request.placement, FilePanelRequest::Placement::freeStanding);
    }
    EXPECT_EQ(panels.requests.size(), 3u);
    // A file that cannot be selected shows its text and keeps the first
    // choice; a cancelled panel changes nothing.
    ASSERT_TRUE(model.backup());
    EXPECT_EQ(model.backup()->url, backupPath());
    EXPECT_TRUE(model.errorMessage());
}

}  // namespace
}  // namespace tessarine
