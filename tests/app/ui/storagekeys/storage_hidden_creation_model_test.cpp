#include "app/ui/storagekeys/storage_hidden_creation_model.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/runtime/error_texts.h"
#include "base/errors/platform_error.h"
#include "engine/interface/errors/storage_error.h"
#include "tests/app/ui/storagekeys/recording_hidden_hooks.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/utf8_code_point.h"

namespace tessarine {
namespace {

using HiddenModel = StorageHiddenCreationModel;
using Step = StorageHiddenCreationModel::Step;
using testing::RecordingHiddenHooks;

std::string posixText(int code) { return userFacingErrorText(PlatformError::posix(code)); }

// A model over recording hooks and a manager of fakes.
struct HiddenWizard {
    explicit HiddenWizard(SavedStorageItem item = testing::passwordSheetItem("/srv/storages/Work.tvc"),
                          bool withCertificateHook = true)
        : recording(withCertificateHook), model(std::move(item), *manager.manager, recording.hooks()) {
        model.onFinish = [this] { ++finished; };
    }
    void toSettings(const std::string& password = "main-pass") {
        model.setMainPassword(password);
        model.calculateFreeSpace();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_EQ(model.step(), Step::settings) << model.errorMessage().value_or("");
    }
    void toPassword() {
        toSettings();
        model.continueToPassword();
        ASSERT_EQ(model.step(), Step::password);
    }
    void readyToCreate() {
        toPassword();
        model.setHasAcknowledgedHiddenDataRisk(true);
        model.setNewPassword("hidden-pass");
        model.setRepeatedPassword("hidden-pass");
        ASSERT_TRUE(model.canCreateHiddenVolume());
    }
    bool waitUntilIdle() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (model.isWorking() && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        return !model.isWorking();
    }
    // Pumps events until the hooks were called `count` times in all.
    bool waitForCalls(size_t count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (recording.calls.size() < count && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        return recording.calls.size() >= count;
    }
    void release() {
        recording.gate.setSingleShot(true);
        recording.gate.start(0);
        ASSERT_TRUE(waitUntilIdle());
    }

    testing::FakeManager manager;
    RecordingHiddenHooks recording;
    HiddenModel model;
    int finished = 0;
};

TEST(StorageHiddenCreationModel, ANewModelStartsOnTheMainStep) {
    HiddenWizard wizard;
    const HiddenModel& model = wizard.model;
    EXPECT_EQ(model.step(), Step::main);
    EXPECT_EQ(model.sizeMiB(), "10");
    EXPECT_EQ(model.minimumMiB(), 10u);
    EXPECT_EQ(model.maximumMiB(), 0u);
    EXPECT_EQ(model.fileSystem(), TVCNativeFileSystem::automatic);
    EXPECT_TRUE(model.mountNow());
    EXPECT_FALSE(model.hasAcknowledgedHiddenDataRisk());
    EXPECT_EQ(model.protectedCount(), 0);
    EXPECT_FALSE(model.isWorking());
    EXPECT_FALSE(model.errorMessage());
    EXPECT_EQ(model.phase(), "");
    EXPECT_FALSE(model.inspection());
    EXPECT_FALSE(model.cancellation());
    EXPECT_FALSE(model.canCalculateFreeSpace());
}

TEST(StorageHiddenCreationModel, ContinueNeedsAnAcceptablePasswordAndAContainerWithAURL) {
    SavedStorageItem archive = testing::passwordSheetItem("/srv/storages/Work.tva", StorageCreationType::archive);
    SavedStorageItem withoutURL = testing::passwordSheetItem("/srv/storages/Work.tvc");
    withoutURL.url.reset();
    struct Row {
        std::string password;
        bool accepted;
    };
    const Row rows[] = {
        {"", false},
        {"x", true},
        {std::string(511, 'p'), true},
        {std::string(512, 'p'), false},
        {std::string("with\0nul", 8), false},
        {std::string(255, 'p') + "\xC3\xA9" + std::string(254, 'p'), true},  // 511 bytes, 510 characters
        {std::string(255, 'p') + "\xC3\xA9" + std::string(255, 'p'), false},
    };
    for (const Row& row : rows) {
        HiddenWizard container;
        container.model.setMainPassword(row.password);
        EXPECT_EQ(container.model.canCalculateFreeSpace(), row.accepted) << row.password.size();
        container.model.calculateFreeSpace();
        ASSERT_TRUE(container.waitUntilIdle());
        EXPECT_EQ(container.recording.calls.size(), row.accepted ? 1u : 0u);
        for (const SavedStorageItem& item : {archive, withoutURL}) {
            HiddenWizard other(item);
            other.model.setMainPassword(row.password);
            EXPECT_FALSE(other.model.canCalculateFreeSpace());
            other.model.calculateFreeSpace();
            EXPECT_TRUE(other.recording.calls.empty());
        }
    }
}

TEST(StorageHiddenCreationModel, TheFreeSpaceBoundsChooseTheSuggestedSize) {
    struct Row {
        uint64_t minimum;
        uint64_t maximum;
        TVCNativeFileSystem fileSystem;
        std::string size;
        uint64_t minimumMiB;
        uint64_t maximumMiB;
    };
    const uint64_t MiB = HiddenModel::kMiB;
    const Row rows[] = {
        {100 * MiB, 1000 * MiB, TVCNativeFileSystem::automatic, "500", 100, 1000},
        {300 * MiB, 400 * MiB, TVCNativeFileSystem::automatic, "300", 300, 400},
        // A partial MiB rounds the minimum up and the maximum down.
        {100 * MiB + 1, 1001 * MiB - 1, TVCNativeFileSystem::automatic, "500", 101, 1000},
        // Half of 34 is 17, which the legacy formatter refuses: the minimum.
        {10 * MiB, 34 * MiB, TVCNativeFileSystem::automatic, "10", 10, 34},
        // Half of 34 is fine for exFAT.
        {10 * MiB, 34 * MiB, TVCNativeFileSystem::exfat, "17", 10, 34},
    };
    for (const Row& row : rows) {
        HiddenWizard wizard;
        wizard.recording.info.minimumSize = row.minimum;
        wizard.recording.info.maximumSize = row.maximum;
        wizard.model.setFileSystem(row.fileSystem);
        wizard.model.setMainPassword("main-pass");
        wizard.model.setMainKeys({});
        wizard.toSettings();
        EXPECT_EQ(wizard.model.sizeMiB(), row.size) << row.maximum;
        EXPECT_EQ(wizard.model.minimumMiB(), row.minimumMiB);
        EXPECT_EQ(wizard.model.maximumMiB(), row.maximumMiB);
        // The typed password went into the kept credential.
        EXPECT_EQ(wizard.model.mainPassword(), "");
        ASSERT_TRUE(wizard.model.mainCredential());
        EXPECT_EQ(wizard.model.mainCredential()->password, "main-pass");
        EXPECT_EQ(wizard.recording.calls.at(0).passwords, std::vector<std::string>{"main-pass"});
        EXPECT_FALSE(wizard.recording.calls.at(0).expected);
    }
}

TEST(StorageHiddenCreationModel, NoRoomForAHiddenPartIsErrorTwentyEightOnTheMainStep) {
    HiddenWizard wizard;
    wizard.recording.info.minimumSize = 100 * HiddenModel::kMiB;
    wizard.recording.info.maximumSize = 99 * HiddenModel::kMiB;
    wizard.model.setMainPassword("main-pass");
    wizard.model.calculateFreeSpace();
    ASSERT_TRUE(wizard.waitUntilIdle());
    EXPECT_EQ(wizard.model.step(), Step::main);
    EXPECT_EQ(wizard.model.errorMessage(), posixText(ENOSPC));
    EXPECT_EQ(wizard.model.mainPassword(), "main-pass");
    EXPECT_FALSE(wizard.model.mainCredential());
}

TEST(StorageHiddenCreationModel, AFailedCalculationKeepsTheTypedPasswordAndShowsTheText) {
    HiddenWizard wizard;
    wizard.recording.inspectFailure = std::make_exception_ptr(StorageError::invalidPassword());
    wizard.model.setMainPassword("main-pass");
    wizard.model.calculateFreeSpace();
    ASSERT_TRUE(wizard.waitUntilIdle());
    EXPECT_EQ(wizard.model.step(), Step::main);
    EXPECT_EQ(wizard.model.errorMessage(), userFacingErrorText(StorageError::invalidPassword()));
    EXPECT_EQ(wizard.model.mainPassword(), "main-pass");
    EXPECT_EQ(wizard.model.phase(), "Calculating free space…");
    EXPECT_FALSE(wizard.model.cancellation());
}

TEST(StorageHiddenCreationModel, TheSizeRuleWithTheLegacyFormatter) {
    struct Row {
        std::string typed;
        bool accepted;
        bool warns;
    };
    const Row rows[] = {
        {"14", true, false},
        {"15", false, true},
        {"16", false, true},
        {"17", false, true},
        {"18", true, false},
        {"+20", true, false},
        {"+16", false, true},
        {"2.5", false, false},
        {" 20", false, false},
        {"20 ", false, false},
        {"-1", false, false},
        {"+", false, false},
        {"", false, false},
        {"abc", false, false},
        {"9", false, false},
        {"41", false, false},
        {"40", true, false},
        {"10", true, false},
        {"99999999999999999999", false, false},
    };
    HiddenWizard wizard;
    wizard.recording.info.minimumSize = 10 * HiddenModel::kMiB;
    wizard.recording.info.maximumSize = 40 * HiddenModel::kMiB;
    wizard.toSettings();
    for (const Row& row : rows) {
        wizard.model.setSizeMiB(row.typed);
        EXPECT_EQ(wizard.model.canContinueToPassword(), row.accepted) << row.typed;
        EXPECT_EQ(wizard.model.showsLegacyBoundaryWarning(), row.warns) << row.typed;
        if (row.accepted) {
            EXPECT_EQ(wizard.model.requestedSizeBytes(), *parseHiddenSizeMiB(row.typed) << 20);
        }
    }
    // Any other file system takes 16 MiB and never warns.
    wizard.model.setSizeMiB("16");
    wizard.model.setFileSystem(TVCNativeFileSystem::exfat);
    EXPECT_TRUE(wizard.model.canContinueToPassword());
    EXPECT_FALSE(wizard.model.showsLegacyBoundaryWarning());
    wizard.model.continueToPassword();
    EXPECT_EQ(wizard.model.step(), Step::password);
}

TEST(StorageHiddenCreationModel, TheSizeStaysBelowTwoToTheFortyFourMiB) {
    HiddenWizard wizard;
    wizard.recording.info.minimumSize = 10 * HiddenModel::kMiB;
    wizard.recording.info.maximumSize = UINT64_MAX;
    wizard.toSettings();
    const uint64_t limit = uint64_t(1) << 44;
    wizard.model.setSizeMiB(std::to_string(limit));
    EXPECT_FALSE(wizard.model.requestedSizeBytes());
    wizard.model.setSizeMiB(std::to_string(limit - 1));
    EXPECT_EQ(wizard.model.requestedSizeBytes(), (limit - 1) * HiddenModel::kMiB);
}

TEST(StorageHiddenCreationModel, ProtectionAddsEntriesAndRefusesTheTwoHundredFiftySeventh) {
    HiddenWizard wizard;
    wizard.toSettings();
    wizard.recording.info.minimumSize = 200 * HiddenModel::kMiB;
    wizard.recording.info.maximumSize = 300 * HiddenModel::kMiB;
    wizard.model.setSizeMiB("150");
    for (int i = 0; i < 3; ++i) {
        wizard.model.setShowingProtection(true);
        wizard.model.setProtectPassword("hidden-" + std::to_string(i));
        ASSERT_TRUE(wizard.model.canAddProtection());
        wizard.model.addProtection();
        ASSERT_TRUE(wizard.waitUntilIdle());
        EXPECT_EQ(wizard.model.protectedCount(), i + 1);
        EXPECT_FALSE(wizard.model.showingProtection());
        EXPECT_EQ(wizard.model.protectPassword(), "");
    }
    // The size fell out of the new range: the new minimum.
    EXPECT_EQ(wizard.model.sizeMiB(), "200");
    EXPECT_EQ(wizard.model.minimumMiB(), 200u);
    const testing::HiddenHookCall& last = wizard.recording.calls.back();
    EXPECT_EQ(last.passwords, (std::vector<std::string>{"main-pass", "hidden-0", "hidden-1", "hidden-2"}));
    // Each check names the file as the check before it found it.
    ASSERT_TRUE(last.expected);
    EXPECT_EQ(last.expected->size, wizard.recording.calls.size() - 1);

    while (wizard.model.protectedCount() < 256) {
        wizard.model.setProtectPassword("more");
        wizard.model.addProtection();
        ASSERT_TRUE(wizard.waitUntilIdle());
    }
    wizard.model.setProtectPassword("one-too-many");
    EXPECT_FALSE(wizard.model.canAddProtection());
    const size_t calls = wizard.recording.calls.size();
    wizard.model.addProtection();
    EXPECT_EQ(wizard.recording.calls.size(), calls);
}

TEST(StorageHiddenCreationModel, AFailedProtectionCheckStaysInTheSheet) {
    HiddenWizard wizard;
    wizard.toSettings();
    wizard.recording.inspectFailure = std::make_exception_ptr(PlatformError::posix(EIO));
    wizard.model.setShowingProtection(true);
    wizard.model.setProtectPassword("hidden-0");
    wizard.model.addProtection();
    ASSERT_TRUE(wizard.waitUntilIdle());
    EXPECT_TRUE(wizard.model.showingProtection());
    EXPECT_EQ(wizard.model.protectionError(), posixText(EIO));
    EXPECT_EQ(wizard.model.protectPassword(), "hidden-0");
    EXPECT_EQ(wizard.model.protectedCount(), 0);
    EXPECT_FALSE(wizard.model.errorMessage());
}

TEST(StorageHiddenCreationModel, BackFromPasswordKeepsSizeAndProtectionBackFromSettingsEmptiesThem) {
    HiddenWizard wizard;
    wizard.toSettings();
    wizard.model.setProtectPassword("hidden-0");
    wizard.model.addProtection();
    ASSERT_TRUE(wizard.waitUntilIdle());
    wizard.model.setSizeMiB("321");
    wizard.model.continueToPassword();
    wizard.model.setNewPassword("new-pass");
    wizard.model.setRepeatedPassword("new-pass");
    wizard.model.goBack();
    EXPECT_EQ(wizard.model.step(), Step::settings);
    EXPECT_EQ(wizard.model.sizeMiB(), "321");
    EXPECT_EQ(wizard.model.protectedCount(), 1);
    EXPECT_EQ(wizard.model.newPassword(), "");
    EXPECT_EQ(wizard.model.repeatedPassword(), "");
    EXPECT_TRUE(wizard.model.mainCredential());

    wizard.model.goBack();
    EXPECT_EQ(wizard.model.step(), Step::main);
    EXPECT_EQ(wizard.model.protectedCount(), 0);
    EXPECT_TRUE(wizard.model.protectedCredentials().empty());
    EXPECT_FALSE(wizard.model.mainCredential());
    EXPECT_FALSE(wizard.model.inspection());
}

// The code points of one field of a NormalizationTest.txt line, as UTF-8.
std::string utf8OfField(const std::string& field) {
    std::string text;
    std::istringstream points(field);
    std::string hex;
    while (points >> hex) {
        testing::appendUTF8(text, char32_t(std::stoul(hex, nullptr, 16)));
    }
    return text;
}

TEST(StorageHiddenCreationModel, CreateNeedsTheRiskConfirmationAndCanonicallyEqualPasswords) {
    HiddenWizard wizard;
    wizard.toPassword();
    HiddenModel& model = wizard.model;
    model.setNewPassword("hidden-pass");
    model.setRepeatedPassword("hidden-pass");
    EXPECT_FALSE(model.canCreateHiddenVolume());  // no risk confirmation yet
    model.setHasAcknowledgedHiddenDataRisk(true);
    EXPECT_TRUE(model.canCreateHiddenVolume());
    model.setRepeatedPassword("hidden-pasS");
    EXPECT_FALSE(model.canCreateHiddenVolume());
    model.setNewPassword("caf\xC3\xA9");
    model.setRepeatedPassword("cafe\xCC\x81");
    EXPECT_TRUE(model.canCreateHiddenVolume());

    // Every column pair the Unicode data says is canonically equivalent:
    // c1, c2 and c3 among themselves, c4 and c5.
    const char* source = "/usr/share/unicode/NormalizationTest.txt.bz2";
    if (::access(source, R_OK) != 0) GTEST_SKIP() << "the unicode-data package is not installed";
    FILE* lines = ::popen((std::string("bzip2 -dc ") + source).c_str(), "r");
    ASSERT_NE(lines, nullptr);
    size_t compared = 0;
    std::vector<std::string> refused;
    char buffer[4096];
    const std::pair<int, int> pairs[] = {{0, 1}, {0, 2}, {1, 2}, {3, 4}};
    while (std::fgets(buffer, sizeof buffer, lines)) {
        const std::string line(buffer);
        if (line.empty() || line[0] == '#' || line[0] == '@') continue;
        std::vector<std::string> columns;
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && std::getline(fields, field, ';'); ++i) columns.push_back(utf8OfField(field));
        if (columns.size() != 5) continue;
        for (const auto& [a, b] : pairs) {
            model.setNewPassword(columns[a]);
            model.setRepeatedPassword(columns[b]);
            if (!model.canCreateHiddenVolume()) refused.push_back(line);
            ++compared;
        }
    }
    EXPECT_EQ(::pclose(lines), 0);
    EXPECT_GT(compared, 40000u);
    EXPECT_TRUE(refused.empty()) << refused.size() << " pairs, the first: " << refused.front();
}

TEST(StorageHiddenCreationModel, ACreationPassesTheInputsAndEndsInSuccess) {
    HiddenWizard wizard;
    wizard.toSettings();
    wizard.model.setProtectPassword("hidden-0");
    wizard.model.addProtection();
    ASSERT_TRUE(wizard.waitUntilIdle());
    wizard.model.setSizeMiB("+200");
    wizard.model.continueToPassword();
    wizard.model.setHasAcknowledgedHiddenDataRisk(true);
    wizard.model.setNewPassword("hidden-pass");
    wizard.model.setRepeatedPassword("hidden-pass");
    wizard.model.setMountNow(false);
    wizard.model.setFileSystem(TVCNativeFileSystem::exfat);
    wizard.model.createHiddenVolume();
    ASSERT_TRUE(wizard.waitUntilIdle());
    EXPECT_EQ(wizard.model.step(), Step::success) << wizard.model.errorMessage().value_or("");
    const testing::HiddenHookCall& call = wizard.recording.calls.back();
    EXPECT_EQ(call.hook, "create");
    EXPECT_EQ(call.passwords, (std::vector<std::string>{"main-pass", "hidden-pass", "hidden-0"}));
    EXPECT_EQ(call.size, 200 * HiddenModel::kMiB);
    EXPECT_EQ(call.fileSystem, TVCNativeFileSystem::exfat);
    ASSERT_TRUE(call.expected);
    EXPECT_EQ(call.expected->size, 2u);  // the access of the last inspection
    // Nothing kept: mountNow was off, so Open has nothing to open.
    EXPECT_FALSE(wizard.model.createdCredential());
    EXPECT_FALSE(wizard.model.mainCredential());
    EXPECT_EQ(wizard.model.protectedCount(), 0);
    EXPECT_FALSE(wizard.model.hasAcknowledgedHiddenDataRisk());
    wizard.model.openCreatedHiddenVolume();
    EXPECT_EQ(wizard.recording.count("mount"), 0u);
    EXPECT_EQ(wizard.finished, 0);
}

TEST(StorageHiddenCreationModel, CreationFailuresReturnToPasswordOrToMain) {
    struct Row {
        std::exception_ptr failure;
        Step step;
        int64_t protectedCount;
        bool keepsInspection;
    };
    const Row rows[] = {
        {std::make_exception_ptr(StorageError::invalidPassword()), Step::password, 1, true},
        {std::make_exception_ptr(PlatformError::posix(EIO)), Step::main, 0, false},
        {std::make_exception_ptr(StorageSourceAccessError(StorageSourceAccessError::Kind::changed)), Step::main, 0,
         false},
    };
    for (const Row& row : rows) {
        HiddenWizard wizard;
        wizard.toSettings();
        wizard.model.setProtectPassword("hidden-0");
        wizard.model.addProtection();
        ASSERT_TRUE(wizard.waitUntilIdle());
        wizard.model.continueToPassword();
        wizard.model.setHasAcknowledgedHiddenDataRisk(true);
        wizard.model.setNewPassword("hidden-pass");
        wizard.model.setRepeatedPassword("hidden-pass");
        wizard.recording.createFailure = row.failure;
        wizard.model.createHiddenVolume();
        ASSERT_TRUE(wizard.waitUntilIdle());
        EXPECT_EQ(wizard.model.step(), row.step);
        EXPECT_EQ(wizard.model.newPassword(), "");
        EXPECT_EQ(wizard.model.repeatedPassword(), "");
        EXPECT_EQ(wizard.model.protectedCount(), row.protectedCount);
        EXPECT_EQ(wizard.model.inspection().has_value(), row.keepsInspection);
        EXPECT_EQ(wizard.model.mainCredential().has_value(), row.keepsInspection);
        std::string expected;
        try {
            std::rethrow_exception(row.failure);
        } catch (const std::exception& error) {
            expected = userFacingErrorText(error);
        }
        EXPECT_EQ(wizard.model.errorMessage(), expected);
    }
}

TEST(StorageHiddenCreationModel, ACertificateWithoutItsHookIsErrorFortyFive) {
    HiddenWizard wizard(testing::passwordSheetItem("/srv/storages/Work.tvc"), false);
    wizard.readyToCreate();
    const std::string certificatePath = wizard.manager.folder.path() + "/part.cer";
    std::ofstream(certificatePath) << "certificate";
    std::optional<StorageKeyFileSelection> certificate;
    std::thread([&] { certificate = StorageKeyFileSelection::make(certificatePath); }).join();
    bool answered = false;
    wizard.model.openPanel = [&](std::string title, std::vector<std::string> extensions, auto completion) {
        EXPECT_EQ(title, "Select public certificate (DER)");
        EXPECT_EQ(extensions, (std::vector<std::string>{"cer", "der"}));
        HiddenModel::PanelAnswer answer;
        answer.selection = certificate;
        answered = true;
        completion(std::move(answer));
    };
    wizard.model.chooseNewCertificate();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(wizard.model.newCertificate());
    wizard.model.createHiddenVolume();
    ASSERT_TRUE(wizard.waitUntilIdle());
    EXPECT_EQ(wizard.model.errorMessage(), posixText(ENOTSUP));
    EXPECT_EQ(wizard.model.step(), Step::main);
    EXPECT_EQ(wizard.recording.count("create"), 0u);
}

TEST(StorageHiddenCreationModel, AFailedOpeningStaysInSuccessAndOpenRetriesWithTheSameCredential) {
    HiddenWizard wizard;
    wizard.readyToCreate();
    wizard.recording.mountFailure = std::make_exception_ptr(PlatformError::posix(EBUSY));
    wizard.model.createHiddenVolume();
    ASSERT_TRUE(wizard.waitUntilIdle());
    EXPECT_EQ(wizard.model.step(), Step::success);
    EXPECT_EQ(wizard.model.errorMessage(), posixText(EBUSY));
    EXPECT_EQ(wizard.model.phase(), "Opening hidden volume…");
    ASSERT_TRUE(wizard.model.createdCredential());
    EXPECT_EQ(wizard.finished, 0);

    wizard.recording.mountFailure = nullptr;
    wizard.model.openCreatedHiddenVolume();
    ASSERT_TRUE(wizard.waitUntilIdle());
    ASSERT_EQ(wizard.recording.count("mount"), 2u);
    EXPECT_EQ(wizard.recording.calls.back().passwords, std::vector<std::string>{"hidden-pass"});
    EXPECT_FALSE(wizard.model.createdCredential());
    EXPECT_FALSE(wizard.model.errorMessage());
    EXPECT_EQ(wizard.finished, 1);
}

TEST(StorageHiddenCreationModel, CancelActsByWhatRuns) {
    // During the free-space calculation the wizard closes.
    {
        HiddenWizard wizard;
        wizard.recording.holding = true;
        wizard.model.setMainPassword("main-pass");
        wizard.model.calculateFreeSpace();
        ASSERT_TRUE(wizard.waitForCalls(1));
        ASSERT_TRUE(wizard.model.isWorking());
        wizard.model.cancel();
        EXPECT_TRUE(wizard.model.isCancelling());
        EXPECT_TRUE(wizard.model.cancellation()->isCancelled());
        wizard.release();
        EXPECT_EQ(wizard.finished, 1);
        EXPECT_EQ(wizard.model.mainPassword(), "");
        EXPECT_FALSE(wizard.model.errorMessage());
        EXPECT_EQ(wizard.model.step(), Step::main);
    }
    // During the protection check only the sheet closes.
    {
        HiddenWizard wizard;
        wizard.toSettings();
        wizard.recording.holding = true;
        wizard.model.setShowingProtection(true);
        wizard.model.setProtectPassword("hidden-0");
        wizard.model.addProtection();
        ASSERT_TRUE(wizard.waitForCalls(2));
        wizard.model.cancel();
        EXPECT_TRUE(wizard.model.showingProtection());  // the sheet stays up until the check ends
        wizard.release();
        EXPECT_EQ(wizard.finished, 0);
        EXPECT_FALSE(wizard.model.showingProtection());
        EXPECT_EQ(wizard.model.protectPassword(), "");
        EXPECT_FALSE(wizard.model.protectionError());
        EXPECT_EQ(wizard.model.protectedCount(), 0);
        EXPECT_EQ(wizard.model.step(), Step::settings);
        EXPECT_TRUE(wizard.model.mainCredential());
    }
    // During creation nothing happens.
    {
        HiddenWizard wizard;
        wizard.readyToCreate();
        wizard.recording.holding = true;
        wizard.model.setMountNow(false);
        wizard.model.createHiddenVolume();
        ASSERT_TRUE(wizard.waitForCalls(2));
        ASSERT_TRUE(wizard.model.isWorking());
        EXPECT_FALSE(wizard.model.cancellation());
        wizard.model.cancel();
        EXPECT_FALSE(wizard.model.isCancelling());
        wizard.release();
        EXPECT_EQ(wizard.model.step(), Step::success);
        EXPECT_EQ(wizard.finished, 0);
    }
    // Idle: the credentials are wiped and the wizard closes.
    {
        HiddenWizard wizard;
        wizard.toSettings();
        wizard.model.setProtectPassword("hidden-0");
        wizard.model.addProtection();
        ASSERT_TRUE(wizard.waitUntilIdle());
        wizard.model.setHasAcknowledgedHiddenDataRisk(true);
        wizard.model.cancel();
        EXPECT_EQ(wizard.finished, 1);
        EXPECT_FALSE(wizard.model.mainCredential());
        EXPECT_EQ(wizard.model.protectedCount(), 0);
        EXPECT_FALSE(wizard.model.hasAcknowledgedHiddenDataRisk());
        EXPECT_EQ(wizard.model.sizeMiB(), "500");  // not a credential
    }
}

TEST(StorageHiddenCreationModel, AMountedContainerIsRefusedWithTheCloseText) {
    HiddenWizard wizard;
    const std::string path = wizard.manager.folder.path() + "/Mounted.tvc";
    std::ofstream(path) << std::string(4096, 'c');
    HiddenWizard mounted(testing::passwordSheetItem(path));
    mounted.manager.manager->appendVolume(testing::mountedVolume("Storage", path, "/media/test/Storage"));
    mounted.model.setMainPassword("main-pass");
    mounted.model.calculateFreeSpace();
    ASSERT_TRUE(mounted.waitUntilIdle());
    EXPECT_EQ(mounted.model.errorMessage(), "Close the storage before changing its password.");
    EXPECT_TRUE(mounted.recording.calls.empty());
    EXPECT_TRUE(mounted.manager.manager->mounting().empty());
}

}  // namespace
}  // namespace tessarine
