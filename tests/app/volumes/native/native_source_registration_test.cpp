// The registration of a native session's source on fixture containers and the
// memory keychain: what each set of unlock factors publishes, and that a
// refused registration publishes nothing, leaves no descriptor open and wipes
// its copy of the password.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>

#include "app/runtime/blocking_work.h"
#include "app/volumes/native/native_source_registration.h"
#include "base/errors/error.h"
#include "platform/files/unique_fd.h"
#include "platform/random/random_uuid.h"
#include "registry/credential_envelope.h"
#include "registry/storage_identity.h"
#include "tests/app/records/records_test_support.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/engine/interface/support/container_fixture.h"
#include "tests/support/native_disk_fixtures.h"
#include "tests/support/wipe_observer.h"

namespace tessarine::testing {
namespace {

using interface_test::FixtureContainer;

// The length of 29 bytes is part of the test: the wipe observer finds copies of the password by
// their size.
constexpr char kSourcePassword[] = "native-source-password-29byte";
// sizeof counts the closing zero byte, so one is taken off to give 29.
constexpr size_t kSourcePasswordBytes = sizeof kSourcePassword - 1;
// Another password of the same length, so that its copy is recognised too.
constexpr char kWrongSourcePassword[] = "native-source-password-29BYTE";

// Names of the descriptors open now. The iterator holds one itself while it runs, and that number
// is in the set too. Two calls still compare equal when nothing was leaked between them, as the
// lowest free number is then the same.
std::set<std::string> sourceRegistrationDescriptors() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        names.insert(entry.path().filename().string());
    return names;
}

// "<domain> <code>" of an Error, "" for none.
std::string sourceRegistrationOutcome(const std::exception_ptr& failure) {
    // Success has to be the empty string, since no failure can produce that. An exception outside
    // Error gets a prefix that no expectation uses, so it shows up as a mismatch with its message.
    if (!failure) return "";
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.errorDomain() + " " + std::to_string(error.errorCode());
    } catch (const std::exception& other) {
        return std::string("unexpected: ") + other.what();
    }
}

// Builds the same "<domain> <code>" form as sourceRegistrationOutcome, so that the two strings can
// be compared directly.
std::string registrationPosixOutcome(int code) { return std::string(kPOSIXErrorDomain) + " " + std::to_string(code); }

std::vector<uint8_t> sourcePasswordBytes(const char* password = kSourcePassword) {
    // strlen leaves out the closing zero byte; the published password is expected without it.
    return std::vector<uint8_t>(password, password + std::strlen(password));
}

// Shared set-up of the tests: a memory keychain and helpers that run file and keychain calls
// through offMainThread.
class NativeSourceRegistrationTest : public ::testing::Test {
protected:
    // The inputs of a read-only registration of the container, vetted now.
    NativeSourceRegistration inputsFor(const FixtureContainer& container) {
        NativeSourceRegistration inputs;
        inputs.url = StorageURL::fileURL(container.path());
        // Ties the inputs to the file as it is at this moment. A file put in its place afterwards
        // is refused, which one of the refusal rows relies on. Unlock factors stay empty for the
        // test to fill in.
        inputs.source = offMainThread([&] { return StorageSourceAccess::inspect(inputs.url, true); });
        inputs.readOnly = true;
        inputs.baseName = "Vault";
        return inputs;
    }
    static TVCKeyFileCapability capabilityOf(const std::string& path) {
        return offMainThread([&] { return TVCKeyFileCapability::fromSelectedPath(path); });
    }
    std::map<std::pair<std::string, std::string>, recordstest::Bytes> published() {
        // Takes in all the session services at once, so an empty map means that nothing was
        // published under any of them.
        return offMainThread([&] { return store.snapshot(recordstest::sessionServices()); });
    }
    std::optional<recordstest::Bytes> item(std::string_view service, const std::string& account) {
        return offMainThread([&]() -> std::optional<recordstest::Bytes> {
            auto data = store.items().read(service, account);
            // A missing item becomes nullopt, so a test can tell it from an item with no bytes.
            if (!data) return std::nullopt;
            return data.value();
        });
    }

    // Made anew for each test but shared by the rows inside one. Items of earlier rows stay, so
    // the tests look items up by the request of their own row.
    recordstest::ScopedRecordsStore store{recordstest::StoreKind::memory};
};

TEST_F(NativeSourceRegistrationTest, EachSetOfUnlockFactorsPublishesItsVersionAndCredential) {
    // A key-block backup decides the version whenever it is present: with a key file as well it is
    // still 4. The credential kind is the same number here, except that a bare password has none.
    struct Case {
        const char* name;
        bool keyFile;
        bool backup;
        int64_t version;
        int credentialKind;  // 0: the bare password
    } cases[] = {
        {"password", false, false, 2, 0},
        {"key file", true, false, 3, 3},
        {"key-block backup", false, true, 4, 4},
        {"key file and key-block backup", true, true, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureContainer container(kSourcePassword, c.keyFile, FixtureContainer::Volume::fat, FixtureContainer::kBytes);
        // Vetted after the container is complete and before the factors are added, as the factors
        // are no part of the source check.
        NativeSourceRegistration inputs = inputsFor(container);
        if (c.keyFile) inputs.unlock.keyFiles = {capabilityOf(container.keyPath())};
        if (c.backup) inputs.unlock.headerBackup = capabilityOf(container.backupPath());
        // A registration carrying a key-block backup carries no in-use mark.
        if (!c.backup) inputs.ownedBusyMark = "M:desk";
        const Uuid requestID = randomUuid();
        const TVCSectorOpenCancellation token(requestID, false, inputs.ownedBusyMark);
        const NativeSourceOpening opened =
            offMainThread([&] { return openSectorSource(inputs, kSourcePassword, token, requestID); });

        const SectorProbeRegistration& registration = opened.registration;
        // Reads the identity from the file a second time, apart from the registration, to have
        // something to compare with. The descriptor closes when the lambda ends.
        const SectorProbeSourceIdentity identity = offMainThread([&] {
            const UniqueFd fd(::open(container.path().c_str(), O_RDONLY | O_CLOEXEC));
            return SectorProbeSourceIdentity::fromDescriptor(fd.get());
        });
        EXPECT_EQ(registration.version, c.version);
        EXPECT_EQ(registration.requestID, requestID);
        EXPECT_EQ(registration.identifier, identity.identifier);
        EXPECT_EQ(registration.owner, uint32_t(::getuid()));
        EXPECT_EQ(registration.sourceDevice, identity.device);
        EXPECT_EQ(registration.sourceInode, identity.inode);
        EXPECT_EQ(registration.sourceLength, identity.length);
        EXPECT_EQ(registration.headerDigest, identity.headerDigest);
        // The geometry travels as JSON bytes inside the registration, so it is parsed back before
        // its size can be compared.
        const TVCSectorGeometry geometry =
            nlohmann::json::parse(registration.geometry.begin(), registration.geometry.end()).get<TVCSectorGeometry>();
        EXPECT_EQ(geometry.size, container.dataSize());
        EXPECT_EQ(registration.logicalSize, container.dataSize());
        EXPECT_TRUE(registration.readOnly);
        // A registration is valid for 300 seconds from its creation.
        EXPECT_EQ(registration.expiresAt.seconds - registration.createdAt.seconds, 300.0);
        EXPECT_EQ(registration.nativeMountBaseName, std::optional<std::string>("Vault"));
        EXPECT_EQ(registration.ownedBusyMark, inputs.ownedBusyMark);
        // The FAT boot sector mkfs.fat wrote, decrypted.
        ASSERT_EQ(opened.firstBlock.size(), kNativeFirstBlockBytes);
        // These two bytes close a 512-byte boot sector, so finding them shows that the block was
        // really decrypted. The size check above is an ASSERT, which keeps both offsets in range.
        EXPECT_EQ(opened.firstBlock[510], 0x55);
        EXPECT_EQ(opened.firstBlock[511], 0xAA);

        const std::string request = requestID.text();
        // The same encoded registration is stored twice: here under the request and below under
        // the key of the source, so it can be found from either side.
        EXPECT_EQ(item(handover::kIntentService, request), recordstest::bytesOf(registration.encode()));
        EXPECT_EQ(item(handover::kRegistrationService, registration.sourceKey()),
                  recordstest::bytesOf(registration.encode()));
        EXPECT_TRUE(item(handover::kReaderOriginService, request));  // the localReader edition's reader
        const std::optional<recordstest::Bytes> credential = item(handover::kCredentialService, request);
        ASSERT_TRUE(credential);
        // With a password alone the item is the password itself, without an envelope. Otherwise
        // the byte at offset 6 holds the kind, hence the length check before it is read.
        if (c.credentialKind == 0) {
            EXPECT_EQ(*credential, sourcePasswordBytes());
        } else {
            ASSERT_GT(credential->size(), 6u);
            EXPECT_EQ((*credential)[6], c.credentialKind);
        }
    }
}

// Covers the factors without unlocking a container: the publication is called directly and
// openSectorSource is not used. The key files can therefore hold plain pattern bytes.
TEST_F(NativeSourceRegistrationTest, TheCredentialTableRowByRow) {
    const recordstest::RecordsScratch factors;
    const std::string keyFile = factors.write("key.bin", recordstest::patternBytes(300, 9));
    const std::string privateKey = factors.write("private.p12", recordstest::patternBytes(700, 3));
    const std::string backup = factors.write("backup.kbb", recordstest::patternBytes(512, 7));
    struct Case {
        const char* name;
        bool keyFile;
        bool privateKey;
        bool backup;
        int64_t version;
        // Version and kind are chosen separately. With every factor the backup gives version 4
        // while the private key gives kind 6; a private key alone gives 3 and 6.
        int envelopeKind;  // 0: the bare password
    } cases[] = {
        {"password", false, false, false, 2, 0},        {"key file", true, false, false, 3, 3},
        {"key-block backup", false, false, true, 4, 4}, {"key file and key-block backup", true, false, true, 4, 4},
        {"private key", false, true, false, 3, 6},      {"every factor", true, true, true, 4, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TVCUnlockCapabilities unlock;
        if (c.keyFile) unlock.keyFiles = {capabilityOf(keyFile)};
        if (c.privateKey) unlock.privateKeys = {capabilityOf(privateKey)};
        if (c.backup) unlock.headerBackup = capabilityOf(backup);
        ASSERT_EQ(nativeRegistrationVersion(unlock), c.version);
        // Contents of its own: a file is registered once at a time, and the
        // last row's file may have left its inode to this one.
        const auto seed = uint8_t(11 + (&c - cases));
        // The seed is 11 plus the row's index, so the first row uses 11 and the sixth 16. The
        // sample is held by pointer because it is made inside offMainThread but has to live until
        // the end of the row.
        const auto sample =
            offMainThread([seed] { return std::make_unique<recordstest::SampleContainer>(64 * 1024, seed); });
        const SectorProbeRegistration registration = sample->registration(c.version);
        // Starts only now, so wipes made while the sample was built are not counted, and it ends
        // with the row.
        ScopedWipeObserver wipes;
        offMainThread([&] {
            const std::vector<uint8_t> origin = TVCKeyFileCapability::fromSelectedPath(sample->path).transferData();
            publishNativeSourceRegistration(registration, sourcePasswordBytes(), unlock, origin);
        });
        const std::optional<recordstest::Bytes> credential =
            item(handover::kCredentialService, registration.requestID.text());
        ASSERT_TRUE(credential);
        if (c.envelopeKind == 0) {
            EXPECT_EQ(*credential, sourcePasswordBytes());
            // A bare password has no envelope, so there is nothing to decode and no envelope wipe
            // to look for.
            continue;
        }
        ASSERT_GT(credential->size(), 6u);
        EXPECT_EQ((*credential)[6], c.envelopeKind);
        // What the extension reads back out of it.
        offMainThread([&] {
            // The version handed to the decoder has to match the row's registration: 4 with a
            // backup, otherwise 3. The password and the factors must come back as they went in.
            SectorProbeCredentialEnvelope::decode(
                *credential, c.backup ? 4 : 3, true, [&](const SectorProbeCredentialEnvelope::Fields& fields) {
                    EXPECT_EQ(std::vector<uint8_t>(fields.password.begin(), fields.password.end()),
                              sourcePasswordBytes());
                    // The vector holds one entry per chosen key file; a private key does not count
                    // towards it, as the row with a private key alone shows.
                    EXPECT_EQ(fields.keyFiles.size(), c.keyFile ? 1u : 0u);
                    EXPECT_EQ(fields.headerBackup.has_value(), c.backup);
                });
        });
        // The envelope built here was wiped once published.
        const auto envelopeWipes = wipes.wipes(credential->size());
        // Wipes are looked up by the size of the published credential. Without this check an empty
        // list would let the loop below pass with nothing examined.
        ASSERT_FALSE(envelopeWipes.empty());
        for (const auto& wipe : envelopeWipes) EXPECT_TRUE(wipe.zeroed);
    }
}

// A refused registration through the hook: its outcome, and whether the
// password had been copied for the unlock by then.
TEST_F(NativeSourceRegistrationTest, ARefusedRegistrationPublishesNothingAndKeepsNothing) {
    // One container serves all the rows, so their order matters. Its key and backup are chosen
    // once, before any row runs, which lets the last row change the key file behind an existing
    // choice.
    FixtureContainer container(kSourcePassword, true, FixtureContainer::Volume::fat, FixtureContainer::kBytes);
    const TVCKeyFileCapability key = capabilityOf(container.keyPath());
    const TVCKeyFileCapability backup = capabilityOf(container.backupPath());
    // References to the variables of the running row, so a setup changes what is passed to the
    // registration and not a copy.
    struct Setup {
        NativeSourceRegistration& inputs;
        std::stop_source& stop;
        std::string& password;
    };
    struct Case {
        const char* name;
        std::function<void(Setup&)> setup;
        std::string outcome;
        // Tells whether the refusal comes before or after the password is copied for the unlock.
        // Checks on the source come earlier, so those rows expect no copy.
        bool passwordCopied;
    };
    const std::vector<Case> cases = {
        {"no vetted source", [](Setup& s) { s.inputs.source.reset(); }, registrationPosixOutcome(ESTALE), false},
        {"hidden-part credentials taken already",
         [](Setup& s) { s.inputs.hiddenCredentials = std::make_shared<PendingHiddenOpeningCredentials>(); },
         registrationPosixOutcome(EALREADY), false},
        {"hidden-part credentials alone",
         [](Setup& s) {
             // Leaves the hidden-part credentials as the only factor besides the password; the
             // loop puts a key file into each row's inputs first.
             s.inputs.unlock.keyFiles.clear();
             s.inputs.hiddenCredentials = std::make_shared<PendingHiddenOpeningCredentials>(
                 std::vector<StorageHiddenCredential>{{"hidden part", {}, {}}});
         },
         registrationPosixOutcome(ENOTSUP), true},
        {"key-block backup on a writable mount",
         [&backup](Setup& s) {
             // A key-block backup is accepted for read-only registrations only, so turning
             // readOnly off gives EROFS.
             s.inputs.unlock.headerBackup = backup;
             s.inputs.readOnly = false;
         },
         registrationPosixOutcome(EROFS), true},
        {"file replaced after the claim",
         [&container](Setup&) {
             // The copy has the same bytes but is another file, so comparing contents would not
             // notice it. The rename leaves a working container at the path, and the later rows
             // vet that one afresh.
             const std::string copy = container.path() + ".copy";
             std::filesystem::copy_file(container.path(), copy);
             std::filesystem::rename(copy, container.path());
         },
         "TessarineEngine.StorageSourceAccessError 4", false},
        {"wrong password", [](Setup& s) { s.password = kWrongSourcePassword; }, "TessarineFS.TVCSectorFailure 1", true},
        {"key file missing", [](Setup& s) { s.inputs.unlock.keyFiles.clear(); }, "TessarineFS.TVCSectorFailure 1",
         true},
        {"cancelled before the publication", [](Setup& s) { s.stop.request_stop(); },
         "TessarineEngine.CancellationError 1", true},
        // Last: the key file stays changed.
        {"key file changed since it was chosen",
         [&container](Setup&) { std::ofstream(container.keyPath(), std::ios::app) << "changed"; },
         registrationPosixOutcome(ESTALE), true},
    };
    // Starts the pool and the main actor's wake-up before descriptors are counted.
    outcomeOf(runBlockingWork(WorkPriority::userInitiated, [] {}));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Vetted again for each row, because an earlier row may have replaced the file at the
        // path.
        NativeSourceRegistration inputs = inputsFor(container);
        inputs.unlock.keyFiles = {key};
        std::stop_source stop;
        // Room beyond the password: the wipe of this text is told apart from
        // the wipe of the unlock's copy by its size.
        std::string password;
        password.reserve(4 * kSourcePasswordBytes);
        // Assigning after reserve keeps the buffer of at least 116 bytes, and moving the string
        // hands that buffer on. The wrong password has the same length and fits into it too, so a
        // 29-byte wipe can only be the unlock's copy.
        password = kSourcePassword;
        Setup setup{inputs, stop, password};
        c.setup(setup);
        // Stays empty unless the registration hands over a first block, which a refused one must
        // not do.
        std::optional<std::vector<uint8_t>> cell;
        int checkpoints = 0;
        NativeRegistrationSession session;
        session.stop = stop.get_token();
        session.keepFirstBlock = [&cell](std::vector<uint8_t> block) { cell = std::move(block); };
        // The counter is captured by reference and outlives the registration, which has ended by
        // the time outcomeOf returns.
        session.checkpoint = [&checkpoints](std::string, Uuid) -> QCoro::Task<void> {
            ++checkpoints;
            co_return;
        };

        // Taken after the setup, so files that the row itself touched do not count. Equality
        // catches a descriptor left open as well as one closed that was not the registration's
        // own.
        const std::set<std::string> before = sourceRegistrationDescriptors();
        ScopedWipeObserver wipes;
        const std::exception_ptr failure =
            outcomeOf(registerNativeSource(std::move(inputs), std::move(session), std::move(password), randomUuid()));
        EXPECT_EQ(sourceRegistrationOutcome(failure), c.outcome);
        // Holds across the rows although they share the store, since none of them succeeds.
        EXPECT_TRUE(published().empty());
        EXPECT_EQ(sourceRegistrationDescriptors(), before);
        EXPECT_FALSE(cell);
        EXPECT_EQ(checkpoints, 0);
        const auto copies = wipes.wipes(kSourcePasswordBytes);
        // Works in both directions: a row that expects no copy fails if one was made, and a row
        // that expects a copy fails if it was not wiped.
        EXPECT_EQ(!copies.empty(), c.passwordCopied);
        for (const auto& wipe : copies) EXPECT_TRUE(wipe.zeroed);
    }
}

TEST_F(NativeSourceRegistrationTest, TheHookKeepsTheFirstBlockAndReportsTheRegisteredStage) {
    // The second run lets the checkpoint throw, to show what has already happened by then and is
    // not taken back.
    for (const bool checkpointFails : {false, true}) {
        SCOPED_TRACE(checkpointFails ? "failing checkpoint" : "checkpoint");
        // Without a key file, so the password alone unlocks the container and the inputs need no
        // factors.
        FixtureContainer container(kSourcePassword, false, FixtureContainer::Volume::fat, FixtureContainer::kBytes);
        std::optional<std::vector<uint8_t>> cell;
        std::vector<std::pair<std::string, Uuid>> checkpoints;
        NativeRegistrationSession session;
        session.keepFirstBlock = [&cell](std::vector<uint8_t> block) { cell = std::move(block); };
        session.checkpoint = [&checkpoints, checkpointFails](std::string stage, Uuid id) -> QCoro::Task<void> {
            // Recorded before the throw, so both runs expect the same list below.
            checkpoints.emplace_back(stage, id);
            if (checkpointFails) throw PlatformError::posix(EIO);
            co_return;
        };
        const Uuid requestID = randomUuid();
        std::optional<SectorProbeRegistration> registration;
        // A wrapper without a result, which lets the registration be stored in a local while
        // outcomeOf reports only the failure. The session is moved away here, so each run builds
        // its own.
        auto registering = [&]() -> QCoro::Task<void> {
            QCoro::Task<SectorProbeRegistration> task =
                registerNativeSource(inputsFor(container), std::move(session), kSourcePassword, requestID);
            // When the registration fails, co_await throws before the assignment and the optional
            // stays empty.
            registration = co_await std::move(task);
        };
        const std::exception_ptr failure = outcomeOf(registering());
        EXPECT_EQ(sourceRegistrationOutcome(failure), checkpointFails ? registrationPosixOutcome(EIO) : "");
        EXPECT_EQ(registration.has_value(), !checkpointFails);
        // Present in the failing run too, so the block is handed over before the checkpoint's
        // error ends the registration.
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->size(), kNativeFirstBlockBytes);
        EXPECT_EQ((*cell)[510], 0x55);
        // Exactly one checkpoint, reported with the identifier that the caller passed in.
        EXPECT_EQ(checkpoints, (std::vector<std::pair<std::string, Uuid>>{{"registered", requestID}}));
        // What was published stays for the session's teardown to retire.
        EXPECT_TRUE(item(handover::kIntentService, requestID.text()));
    }
}

}  // namespace
}  // namespace tessarine::testing
