/*
 * Exercises the model behind the new storage window without showing it: the fixture supplies
 * defaults, scripted panels, salts and creation results. Most tests start from a container that
 * could be created, change one thing and compare the validation text or whether creation is
 * allowed. The coupling test instead snapshots many fields as one text, so that unwanted side
 * effects show as well. Tests that need custom protection load the metadata first, because
 * creation is refused without it.
 */
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/platform_error.h"
#include "tests/app/ui/newstorage/new_storage_test_support.h"

namespace tessarine {
namespace {

using testing::RecordingNewStorage;

// The messages are compared in full, so a change of wording in the model has to be made here too.
const char* const kLegacyBoundaryText =
    "The legacy creator does not support this size boundary. Choose less than 15 MiB or more than 17 MiB.";
const char* const kFileSystemSizeText = "The selected file system does not support this size. Choose a different size.";
const char* const kIterationText = "Enter a positive iteration count of up to 9 digits.";
const char* const kPairText = "Creation with this algorithm and mode is not working in the current engine.";
const char* const kDescriptionText = "The description is too long for this container format.";
const char* const kSaltText = "Generate a salt or enter the required number of hexadecimal bytes.";

// An explicit kind wins over the stored default, and the default over the archive that is
// otherwise chosen. Without archive support the result is a container, even when an archive was
// asked for.
TEST(NewContainerModelStart, KindsFollowTheArgumentTheDefaultAndArchiveSupport) {
    RecordingNewStorage fixture;
    EXPECT_EQ(fixture.model(std::nullopt, true)->storageType(), StorageCreationType::archive);
    EXPECT_EQ(fixture.model(std::nullopt, false)->storageType(), StorageCreationType::container);
    EXPECT_EQ(fixture.model(StorageCreationType::archive, false)->storageType(), StorageCreationType::container);
    fixture.defaults.set("DefaultStorageCreationType", "tvc");
    EXPECT_EQ(fixture.model(std::nullopt, true)->storageType(), StorageCreationType::container);
    EXPECT_EQ(fixture.model(StorageCreationType::archive, true)->storageType(), StorageCreationType::archive);
}

TEST(NewContainerModelPreferences, MountAfterCreatingDefaultsToTrue) {
    RecordingNewStorage fixture;
    EXPECT_TRUE(mountAfterCreatingPreference(fixture.defaults));
    fixture.defaults.set("MountAfterCreating", false);
    EXPECT_FALSE(mountAfterCreatingPreference(fixture.defaults));
    // The number goes before the extension, or to the end of a name that has none.
    EXPECT_EQ(alternativeStorageName("New Storage.tvc"), "New Storage 2.tvc");
    EXPECT_EQ(alternativeStorageName("notes"), "notes 2");
}

// The message and the permission to create are checked apart, because a size can be refused
// without a text: 9 as a container gives no message and still cannot be created.
TEST(NewContainerModelSize, BoundariesGiveTheirTexts) {
    struct Row {
        StorageCreationType kind;
        int64_t sizeMB;
        TVCNativeFileSystem fileSystem;
        std::optional<std::string> text;
        bool creatable;
    };
    const auto container = StorageCreationType::container;
    const auto automatic = TVCNativeFileSystem::automatic;
    const auto apfs = TVCNativeFileSystem::apfs;
    // At one MiB per unit this is 2^44 times 2^20, or 2^64 bytes, one more than an unsigned 64-bit
    // number can hold. A multiplication without an overflow check would wrap to zero.
    const int64_t huge = int64_t(1) << 44;
    // The refused band of 15 to 17 includes both of its ends, and 14 and 18 are its nearest
    // allowed neighbours. The archive rows show that neither this band nor the container's lower
    // limit applies to archives.
    const std::vector<Row> rows = {
        {container, 9, automatic, std::nullopt, false},
        {container, 14, automatic, std::nullopt, true},
        {container, 15, automatic, kLegacyBoundaryText, false},
        {container, 16, apfs, kLegacyBoundaryText, false},
        {container, 17, automatic, kLegacyBoundaryText, false},
        {container, 18, automatic, std::nullopt, true},
        {container, 18, apfs, std::nullopt, true},
        {container, huge, automatic, std::nullopt, false},
        {container, huge, apfs, kFileSystemSizeText, false},
        {StorageCreationType::archive, 16, automatic, std::nullopt, true},
        {StorageCreationType::archive, 9, automatic, std::nullopt, true},
    };
    RecordingNewStorage fixture;
    for (const Row& row : rows) {
        auto model = fixture.readyContainer();
        // The kind has to come first: changing it clears the destination, and a switch to an
        // archive also resets the file system. Set later, it would leave the archive rows without
        // a destination and they could not be created.
        model->setStorageType(row.kind);
        model->setDestination(StorageURL::fileURL(fixture.folder.file("x")));
        model->setSizeMB(row.sizeMB);
        model->setFileSystem(row.fileSystem);
        EXPECT_EQ(model->sizeValidationMessage(), row.text) << row.sizeMB;
        EXPECT_EQ(model->canCreate(), row.creatable) << row.sizeMB;
    }
}

// A container with custom protection and the sample metadata loaded.
std::unique_ptr<NewContainerModel> customContainer(RecordingNewStorage& fixture) {
    auto model = fixture.readyContainer();
    model->setUseCustomProtection(true);
    // Runs an event loop until the metadata has arrived, so callers get a model whose custom
    // settings can be validated at once.
    QCoro::waitFor(model->loadCreationMetadata());
    return model;
}

TEST(NewContainerModelProtection, IterationTextsAndTheEncryptedHeader) {
    RecordingNewStorage fixture;
    // The limit is on digits: 999999999 has nine and passes, 1000000000 has ten and fails. A
    // leading plus is accepted, while a leading space or a minus is not.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"0", kIterationText},       {"1000000000", kIterationText}, {"12a", kIterationText},
        {" 1", kIterationText},      {"", kIterationText},           {"-5", kIterationText},
        {"999999999", std::nullopt}, {"+16384", std::nullopt},       {"1", std::nullopt},
    };
    for (const auto& [text, message] : rows) {
        auto model = customContainer(fixture);
        model->setIterations(text);
        EXPECT_EQ(model->protectionValidationMessage(), message) << text;
        EXPECT_EQ(model->canCreate(), !message) << text;
    }
    auto model = customContainer(fixture);
    // Turning the header on replaces a count it cannot work with: 100000 becomes 16384, while 256
    // further down is kept.
    model->setIterations("100000");
    model->setEncryptHeader(true);
    EXPECT_EQ(model->iterations(), "16384");
    EXPECT_TRUE(model->encryptHeader());
    // In the other direction the count wins: typing 1000 is accepted and the header is switched
    // off.
    model->setIterations("1000");
    EXPECT_FALSE(model->encryptHeader());
    model->setIterations("256");
    model->setEncryptHeader(true);
    EXPECT_EQ(model->iterations(), "256");
    EXPECT_TRUE(model->encryptHeader());
    // Guards the dereferences below, since a request exists only for settings that pass.
    ASSERT_TRUE(model->advancedCreationRequest());
    EXPECT_TRUE(model->advancedCreationRequest()->options.encryptHeader());
    EXPECT_EQ(model->advancedCreationRequest()->options.iterations(), 256u);
}

TEST(NewContainerModelProtection, DescriptionsSaltsAndPairs) {
    RecordingNewStorage fixture;
    // Seventeen euro signs are fewer than the 20 characters that pass below, but take 17 times 3,
    // or 51 bytes. A limit that counted characters would let them through.
    std::string threeByte;
    for (int i = 0; i < 17; ++i) threeByte += "\xE2\x82\xAC";  // €
    // The last row gives its length of 3 explicitly, since a plain literal would end at the NUL
    // and test just the letter a.
    const std::vector<std::pair<std::string, std::optional<std::string>>> descriptions = {
        {std::string(20, 'd'), std::nullopt},
        {std::string(21, 'd'), kDescriptionText},
        {threeByte, kDescriptionText},
        {std::string("a\0b", 3), kDescriptionText},
    };
    for (const auto& [text, message] : descriptions) {
        auto model = customContainer(fixture);
        model->setContainerDescription(text);
        EXPECT_EQ(model->protectionValidationMessage(), message) << text;
    }

    std::string spaced;
    // Gives 64 pairs of digits, each followed by a space, tab or newline: 64 bytes of salt once
    // the white space is left out.
    for (int i = 0; i < 64; ++i) spaced += std::string("a7") + (i % 8 == 7 ? "\n" : (i % 2 ? "\t" : " "));
    // The refused rows fail for different reasons: 127 digits leave half a byte, the next has the
    // full 128 characters but one is no hexadecimal digit, and 40 digits are valid but give only
    // 20 bytes.
    const std::vector<std::pair<std::string, std::optional<std::string>>> salts = {
        {spaced, std::nullopt},
        {std::string(127, 'b'), kSaltText},
        {std::string(126, 'b') + "g1", kSaltText},
        {std::string(40, 'F'), kSaltText},  // 20 bytes: SHA-1's, not Whirlpool's
    };
    for (const auto& [text, message] : salts) {
        auto model = customContainer(fixture);
        model->setSaltHex(text);
        EXPECT_EQ(model->protectionValidationMessage(), message) << text;
    }
    auto spacedModel = customContainer(fixture);
    spacedModel->setSaltHex(spaced);
    ASSERT_TRUE(spacedModel->parsedSalt());
    EXPECT_EQ(spacedModel->parsedSalt()->size(), 64u);
    // Lower-case digits are read too: the leading a7 becomes the byte 0xA7.
    EXPECT_EQ(spacedModel->parsedSalt()->front(), 0xA7);

    using M = TVCStorageCreationMode;
    // 230 is refused with all three modes tried, while 176 is refused with XTS but accepted with
    // LRW. The normalizing steps below rely on the same combinations.
    const std::vector<std::tuple<uint32_t, M, std::optional<std::string>>> pairs = {
        {230, M::cbc, kPairText}, {230, M::lrw, kPairText},    {230, M::xts, kPairText},
        {176, M::xts, kPairText}, {176, M::lrw, std::nullopt}, {240, M::xts, std::nullopt},
    };
    for (const auto& [algorithm, mode, message] : pairs) {
        auto model = customContainer(fixture);
        model->setAlgorithmID(algorithm);
        model->setMode(mode);
        EXPECT_EQ(model->protectionValidationMessage(), message) << algorithm;
    }
    // One model is carried through all these steps. For 176 the mode becomes CBC; LRW, which the
    // table above accepts for 176, then survives a second call, so normalizing replaces only a
    // mode that cannot be used.
    auto model = customContainer(fixture);
    model->setAlgorithmID(176);
    model->normalizeModeForAlgorithm();
    EXPECT_EQ(model->mode(), M::cbc);
    model->setMode(M::lrw);
    model->normalizeModeForAlgorithm();
    EXPECT_EQ(model->mode(), M::lrw);
    model->setAlgorithmID(230);
    model->normalizeModeForAlgorithm();
    EXPECT_EQ(model->mode(), M::lrw);  // no usable mode: unchanged
}

// Changes the hash while a salt for the former one is still being made. The late answer must be
// dropped, or the field would show a salt that belongs to another hash.
TEST(NewContainerModelProtection, ALateSaltForAnotherHashChangesNothing) {
    RecordingNewStorage fixture;
    auto model = customContainer(fixture);
    // 128 digits are 64 bytes, the salt length for the hash the model starts with.
    EXPECT_EQ(model->saltHex().size(), 128u);
    EXPECT_EQ(model->saltHex().substr(0, 4), "A0A1");
    // Set only now, because the salt already in the field was generated without being held.
    fixture.holdNextSalt = true;
    QCoro::Task<> salt = model->regenerateSalt();
    // The hash may change only after the generator has been entered; earlier, the request might be
    // made for the new hash and there would be no late answer to test.
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return fixture.saltHold.entered() == 1; }));
    EXPECT_TRUE(model->isGeneratingSalt());
    model->setHashID(5);
    // The old salt goes as soon as the hash changes, before the pending answer is let through.
    EXPECT_EQ(model->saltHex(), "");
    fixture.saltHold.release();
    QCoro::waitFor(std::move(salt));
    EXPECT_EQ(model->saltHex(), "");
    // Discarding the result must still end the busy state, otherwise the model would go on showing
    // a generation that is over.
    EXPECT_FALSE(model->isGeneratingSalt());
    EXPECT_EQ(model->protectionValidationMessage(), kSaltText);
}

// The fields the coupling rules touch, as one text, so that a row shows both
// what a change moved and that it moved nothing else.
std::string coupledFields(const NewContainerModel& model) {
    // Every name stands between a bar and an equals sign, and every value ends at the next bar,
    // the last one included. The coupling test relies on this to find and replace a single value,
    // so no value may contain a bar.
    std::string text = "|destination=" + (model.destination() ? model.destination()->path() : std::string("none"));
    text += "|needsAnotherName=" + std::to_string(model.needsAnotherName());
    text += "|error=" + model.errorMessage().value_or("none");
    text += "|custom=" + std::to_string(model.useCustomProtection());
    text += "|keyFiles=" + std::to_string(model.keyFiles().size());
    text += "|certificate=" + std::to_string(model.publicCertificate().has_value());
    text += "|encryptHeader=" + std::to_string(model.encryptHeader());
    text += "|iterations=" + model.iterations();
    text += "|fileSystem=" + std::to_string(int(model.fileSystem()));
    text += "|hash=" + std::to_string(model.hashID());
    text += "|salt=" + model.saltHex();
    return text + "|";
}

// A custom-protected APFS container with a key file, a certificate, an
// encrypted header and a salt, whose creation found its file existing.
std::unique_ptr<NewContainerModel> everyCoupledFieldSet(RecordingNewStorage& fixture) {
    auto model = customContainer(fixture);
    model->setFileSystem(TVCNativeFileSystem::apfs);
    model->setEncryptHeader(true);
    { std::ofstream(fixture.folder.file("key")) << "key"; }
    { std::ofstream(fixture.folder.file("public.der")) << "der"; }
    std::optional<StorageKeyFileSelection> key;
    // The join comes before the selection is read, so the thread has finished writing it when it
    // is dereferenced below.
    std::thread([&] { key = StorageKeyFileSelection::make(fixture.folder.file("key")); }).join();
    model->setKeyFiles({*key});
    // The scripted panel needs its answer before the certificate is asked for.
    fixture.panels->answers = {{fixture.folder.file("public.der")}};
    QCoro::waitFor(model->choosePublicCertificate());
    // Makes the coming creation fail with EEXIST, which sets both the error and the need for
    // another name. It must be in place before create is called.
    fixture.creationFailure = std::make_exception_ptr(PlatformError::posix(EEXIST));
    model->create();
    // Creation goes on after create returns, so the error fields are settled only once the model
    // is idle.
    EXPECT_TRUE(RecordingNewStorage::waitUntilIdle(*model));
    return model;
}

TEST(NewContainerModelCoupling, RulesOneToSix) {
    const std::string otherDestination = "/tmp/elsewhere.tvc";
    struct Row {
        // Prepare runs before the snapshot and its effects become part of the expected text;
        // change runs after it and may move only what the row lists. An empty list therefore
        // states that nothing moves at all.
        const char* name;
        std::function<void(NewContainerModel&)> prepare;
        std::function<void(NewContainerModel&)> change;
        // Edits of the fields' values before the change into the expected ones.
        std::vector<std::pair<std::string, std::string>> moved;
    };
    const auto none = [](NewContainerModel&) {};
    const std::vector<Row> rows = {
        {"1: to archive",
         none,
         [](NewContainerModel& m) { m.setStorageType(StorageCreationType::archive); },
         {{"destination", "none"},
          {"needsAnotherName", "0"},
          {"error", "none"},
          {"custom", "0"},
          {"keyFiles", "0"},
          {"certificate", "0"},
          {"encryptHeader", "0"},
          {"fileSystem", std::to_string(int(TVCNativeFileSystem::automatic))}}},
        {"1: the same kind", none, [](NewContainerModel& m) { m.setStorageType(StorageCreationType::container); }, {}},
        {"1: back to a container",
         [&](NewContainerModel& m) {
             // The switch to an archive has already cleared the protection fields here, so the way
             // back has just the new destination left to clear.
             m.setStorageType(StorageCreationType::archive);
             m.setDestination(StorageURL::fileURL(otherDestination));
         },
         [](NewContainerModel& m) { m.setStorageType(StorageCreationType::container); },
         {{"destination", "none"}}},
        {"2: another destination",
         none,
         [&](NewContainerModel& m) { m.setDestination(StorageURL::fileURL(otherDestination)); },
         {{"destination", otherDestination}, {"needsAnotherName", "0"}, {"error", "none"}}},
        {"2: the same destination", none, [](NewContainerModel& m) { m.setDestination(m.destination()); }, {}},
        {"3: custom protection off",
         none,
         [](NewContainerModel& m) { m.setUseCustomProtection(false); },
         {{"custom", "0"}, {"keyFiles", "0"}, {"certificate", "0"}, {"encryptHeader", "0"}}},
        {"3: custom protection on again", none, [](NewContainerModel& m) { m.setUseCustomProtection(true); }, {}},
        {"4: the header on with 100000",
         [](NewContainerModel& m) {
             // The header is switched off first so that the change under test is what turns it on.
             m.setEncryptHeader(false);
             m.setIterations("100000");
         },
         [](NewContainerModel& m) { m.setEncryptHeader(true); },
         {{"encryptHeader", "1"}, {"iterations", "16384"}}},
        {"4: the header on with 256",
         [](NewContainerModel& m) {
             // Needed here in particular: 256 agrees with the header, so setting the count alone
             // would leave it on and the change would have nothing to do.
             m.setEncryptHeader(false);
             m.setIterations("256");
         },
         [](NewContainerModel& m) { m.setEncryptHeader(true); },
         {{"encryptHeader", "1"}}},
        {"4: the header off", none, [](NewContainerModel& m) { m.setEncryptHeader(false); }, {{"encryptHeader", "0"}}},
        {"5: 1000 with the header",
         none,
         [](NewContainerModel& m) { m.setIterations("1000"); },
         {{"iterations", "1000"}, {"encryptHeader", "0"}}},
        {"5: 256 with the header", none, [](NewContainerModel& m) { m.setIterations("256"); }, {{"iterations", "256"}}},
        {"5: +16384 is not the exact text",
         none,
         [](NewContainerModel& m) { m.setIterations("+16384"); },
         {{"iterations", "+16384"}, {"encryptHeader", "0"}}},
        {"5: 1000 without the header",
         [](NewContainerModel& m) { m.setEncryptHeader(false); },
         [](NewContainerModel& m) { m.setIterations("1000"); },
         {{"iterations", "1000"}}},
        {"6: another hash", none, [](NewContainerModel& m) { m.setHashID(5); }, {{"hash", "5"}, {"salt", ""}}},
        {"6: the same hash", none, [](NewContainerModel& m) { m.setHashID(129); }, {}},
    };
    // Each row gets its own fixture and model, since the changes and the scripted failure would
    // otherwise carry over to the next.
    for (const Row& row : rows) {
        RecordingNewStorage fixture;
        auto model = everyCoupledFieldSet(fixture);
        // A field that was empty from the start would pass as cleared, so the rows mean something
        // only if these were really set.
        ASSERT_TRUE(model->needsAnotherName()) << row.name;
        ASSERT_EQ(model->keyFiles().size(), 1u) << row.name;
        ASSERT_TRUE(model->publicCertificate()) << row.name;
        ASSERT_EQ(model->saltHex().size(), 128u) << row.name;
        row.prepare(*model);
        // Taken between prepare and change; the edits below turn this text into the one the change
        // should produce.
        std::string expected = coupledFields(*model);
        for (const auto& [field, value] : row.moved) {
            // The leading bar keeps a name from matching the tail of a longer one.
            const std::size_t at = expected.find("|" + field + "=");
            // A misspelt field in a row fails here instead of editing the wrong place.
            ASSERT_NE(at, std::string::npos) << field;
            // Skips the bar, the name and the equals sign. For hash that is 4 plus 2, so the start
            // lies 6 past the bar and "|hash=129|" becomes "|hash=5|". An empty value works as
            // well and leaves "|salt=|".
            const std::size_t valueAt = at + field.size() + 2;
            expected.replace(valueAt, expected.find('|', valueAt) - valueAt, value);
        }
        row.change(*model);
        EXPECT_EQ(coupledFields(*model), expected) << row.name;
    }
}

// Every row spoils one condition of a container that could otherwise be created. The archive at
// the end shows that the container's limit on password length does not hold for archives.
TEST(NewContainerModelCreate, TheConditionsInOrder) {
    RecordingNewStorage fixture;
    struct Row {
        const char* name;
        std::function<void(NewContainerModel&)> change;
    };
    const std::vector<Row> rows = {
        {"no destination", [](NewContainerModel& m) { m.setDestination(std::nullopt); }},
        {"seven characters", [](NewContainerModel& m) { m.setPassword("abcdefg"), m.setVerify("abcdefg"); }},
        {"verify differs by case", [](NewContainerModel& m) { m.setVerify("Correct horse"); }},
        {"512 bytes",
         [](NewContainerModel& m) { m.setPassword(std::string(512, 'p')), m.setVerify(std::string(512, 'p')); }},
        {"a NUL",
         [](NewContainerModel& m) {
             // The length of 9 counts three letters, the NUL and five more letters. A plain
             // literal would stop after abc and be refused for being too short, which would hide
             // the rule about the NUL.
             m.setPassword(std::string("abc\0defgh", 9)), m.setVerify(std::string("abc\0defgh", 9));
         }},
        {"custom protection without metadata", [](NewContainerModel& m) { m.setUseCustomProtection(true); }},
    };
    // Proves the starting point: without it the rows below would also pass for a model that can
    // never be created.
    EXPECT_TRUE(fixture.readyContainer()->canCreate());
    for (const Row& row : rows) {
        auto model = fixture.readyContainer();
        row.change(*model);
        EXPECT_FALSE(model->canCreate()) << row.name;
    }
    auto archive = fixture.readyContainer();
    // As the change of kind clears the destination, the archive's own is set after it.
    archive->setStorageType(StorageCreationType::archive);
    archive->setDestination(StorageURL::fileURL(fixture.folder.file("a.tva")));
    // 600 bytes are more than the 512 that a container has just been refused for.
    archive->setPassword(std::string(600, 'p'));
    archive->setVerify(std::string(600, 'p'));
    EXPECT_TRUE(archive->canCreate());
}

TEST(NewContainerModelPanels, TheSavePanelAndTheGeneratedPassword) {
    RecordingNewStorage fixture;
    auto model = fixture.model();
    // The answer is queued before the panel is requested, and the panel records each request for
    // the checks below.
    fixture.panels->answers = {{fixture.folder.file("mine.txt")}};
    QCoro::waitFor(model->chooseDestination());
    // Makes sure there is a request before the first one is indexed.
    ASSERT_EQ(fixture.panels->requests.size(), 1u);
    EXPECT_EQ(fixture.panels->requests[0].mode, FilePanelRequest::Mode::save);
    EXPECT_EQ(fixture.panels->requests[0].title, "Choose where to create the storage");
    EXPECT_EQ(fixture.panels->requests[0].fileName, "New Storage.tvc");
    EXPECT_EQ(fixture.panels->requests[0].extensions, std::vector<std::string>{"tvc"});
    ASSERT_TRUE(model->destination());
    // The missing extension is appended and not swapped in: mine.txt becomes mine.txt.tvc, so the
    // name the user typed is kept whole.
    EXPECT_EQ(model->destination()->path(), fixture.folder.file("mine.txt.tvc"));

    model->generatePassword();
    // The generated password also fills the repeat field and is made visible, so it can be read
    // before it is used.
    EXPECT_EQ(model->password().size(), 24u);
    EXPECT_EQ(model->password(), model->verify());
    EXPECT_TRUE(model->showPasswords());

    // Cancelling empties both password fields and reports the end exactly once.
    model->cancel();
    EXPECT_EQ(model->password(), "");
    EXPECT_EQ(model->verify(), "");
    EXPECT_EQ(fixture.finished, 1);
}

}  // namespace
}  // namespace tessarine
