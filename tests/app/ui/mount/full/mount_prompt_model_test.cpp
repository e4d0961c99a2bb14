/*
 * Drives MountPromptModel through PromptFixture and checks what the prompt offers, mounts, reports
 * and saves. A typical test makes the model, lets the source check finish, sets a password and
 * mounts; a local prompt cannot mount while that check is open. The work is asynchronous, so the
 * tests pump events until a condition holds before they read a result. Outcomes are read from
 * several sides: the model's state, the manager's volumes, the recorded notifications and an
 * in-memory keychain. Scripted answers have to be queued before the call that consumes them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QCoro/QCoroTask>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/records/saved_passwords.h"
#include "app/runtime/error_texts.h"
#include "app/volumes/mount_error.h"
#include "engine/creation/tvc_storage_creation_options.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "engine/session/storage_session.h"
#include "platform/keychain/keychain_backend.h"
#include "tests/app/ui/mount/mount_prompt_fixture.h"
#include "tests/app/ui/mount/scripted_cloud_storage_passwords.h"
#include "tests/support/held_call.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::PromptFixture;

// Collects the second argument of each recorded sourceAccess call, in call order. It is the
// read-only flag as text, so a single read-only check gives {"true"} and a read-write check would
// add "false".
std::vector<std::string> sourceAccessFlags(const testing::FakeSystem& fake) {
    std::vector<std::string> flags;
    for (const testing::FakeCall& call : fake.calls()) {
        if (call.member == "sourceAccess") flags.push_back(call.arguments.at(1));
    }
    return flags;
}

TEST(MountPromptModel, AWrongPasswordShowsTheOpenFailureChecksAgainAndKeepsThePassword) {
    PromptFixture prompt;
    auto model = prompt.makeLocal();
    EXPECT_FALSE(model->readOnly()) << "the full edition starts read-write";
    // A local prompt counts as checking from the moment it is made, before an event has run, so
    // Mount cannot be pressed ahead of the first result.
    EXPECT_TRUE(model->isCheckingSource());
    EXPECT_FALSE(model->canMount());
    PromptFixture::check(*model);
    model->setPassword("wrong horse");
    ASSERT_TRUE(model->canMount());

    prompt.fake.verifyPassword.pushError(StorageError::invalidPassword());
    bool checkedAgain = false;
    QObject::connect(model.get(), &MountPromptModel::changed, [&] {
        // The second check is a passing state that is over when the mount ends, so it is sampled
        // at each change signal. The three conditions together fix the order: the error is already
        // set and the check runs while the mount still counts as running.
        if (model->isMounting() && model->errorMessage() && model->isCheckingSource()) checkedAgain = true;
    });
    ASSERT_TRUE(PromptFixture::mountAndWait(*model));
    // The error names the storage without its extension, while the saved record of the same file
    // carries "Team Files.tvc".
    EXPECT_EQ(model->errorMessage(), storageOpenErrorText(MountError::invalidPassword("Team Files")));
    EXPECT_TRUE(checkedAgain) << "the file-access check runs again after the failure";
    EXPECT_TRUE(model->sourceAccess());
    EXPECT_EQ(prompt.events, std::vector<std::string>{"Storage could not be mounted"});
    // The password stays after a failure so that it can be corrected; a mount that succeeds clears
    // it.
    EXPECT_EQ(model->password(), "wrong horse");
    EXPECT_FALSE(model->isFinished());
    EXPECT_TRUE(prompt.manager->volumes().empty());
    EXPECT_TRUE(model->canMount()) << "the person can correct and press Mount again";
}

TEST(MountPromptModel, NTFSRefusalOffersReadOnlyAndOpenReadOnlyMountsWhileTheKeyedRecheckRuns) {
    PromptFixture prompt;
    auto model = prompt.makeLocal();
    PromptFixture::check(*model);
    model->setPassword("pw");
    // This failure is the one that makes the model offer the read-only way; a wrong password, as
    // in the test above, leads to a notification instead.
    prompt.fake.verifyPassword.pushError(TVCSectorFailure(TVMTVCResult{6, 1}));
    ASSERT_TRUE(PromptFixture::mountAndWait(*model));
    EXPECT_TRUE(model->showsNTFSRecovery());
    EXPECT_TRUE(prompt.events.empty()) << "no failure notification for the read-only way";
    ASSERT_TRUE(model->errorMessage());

    // The view re-checks on every change of readOnly; its check is newer
    // than the one "Open Read-Only" starts. Both wait on the file.
    prompt.fake.isSMBSource.blocking = true;
    std::stop_source keyed;
    // Passing the model as context ends the connection together with it. The token belongs to a
    // source that this test does not stop, so the view's check is not cancelled from outside.
    QObject::connect(model.get(), &MountPromptModel::readOnlyChanged, model.get(),
                     [&] { model->checkSourceAccess(keyed.get_token()); });
    model->reopenReadOnly();
    EXPECT_FALSE(model->showsNTFSRecovery());
    // The check that reopenReadOnly started has been overtaken by now. If the mount were dropped
    // along with it, this wait would run out.
    ASSERT_TRUE(testing::pumpUntil([&] { return model->isFinished(); }));
    ASSERT_EQ(prompt.manager->volumes().size(), 1u);
    EXPECT_TRUE(prompt.manager->volumes()[0].readOnly);
    EXPECT_EQ(prompt.fake.count("verifyPassword"), 2u) << "one mount after the refusal";
    EXPECT_EQ(prompt.events, std::vector<std::string>{"Storage mounted"});
    EXPECT_EQ(prompt.finishes, 1);
}

TEST(MountPromptModel, AReadWriteCheckThatReturnsAfterReadOnlyWasChosenChangesNothing) {
    PromptFixture prompt;
    auto model = prompt.makeLocal();
    testing::HeldCall held;
    prompt.fake.isSMBSource.blocking = true;
    // The held answer serves the first call. The second check gets the default answer, which lets
    // it finish while the first is still inside held.enter().
    prompt.fake.isSMBSource.push([&](std::string) {
        held.enter();
        return false;
    });
    bool oldDone = false;
    // The model and the flag are parameters and not captures: the closure is a temporary that is
    // gone after this statement, while parameters live on in the coroutine's frame. The returned
    // task is kept in old.
    auto old = [](MountPromptModel& model, bool& done) -> QCoro::Task<> {
        co_await model.checkSourceAccess();
        done = true;
    }(*model, oldDone);
    // The old check has to be inside its call before read-only is chosen; otherwise it would start
    // with the new choice and nothing would be overtaken.
    ASSERT_TRUE(testing::pumpUntil([&] { return held.entered() == 1; }));
    model->setReadOnly(true);
    PromptFixture::check(*model);
    ASSERT_TRUE(model->sourceAccess());
    EXPECT_TRUE(model->sourceAccess()->readOnly);
    held.release();
    // Waits for the old check to end, so that its late result has had the chance to overwrite the
    // newer one before the state is read.
    ASSERT_TRUE(testing::pumpUntil([&] { return oldDone; }));
    EXPECT_EQ(sourceAccessFlags(prompt.fake), std::vector<std::string>{"true"}) << "the old check went no further";
    EXPECT_TRUE(model->sourceAccess()->readOnly);
    EXPECT_FALSE(model->isCheckingSource());
}

TEST(MountPromptModel, CancelAfterTheMountSucceededEjectsOnceWithoutForceAndSavesNothing) {
    auto items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue keychain(items);
    PromptFixture prompt;
    auto model = prompt.makeLocal();
    PromptFixture::check(*model);
    model->setPassword("pw");
    // Remember is set so that the empty keychain at the end means the cancelled mount skipped the
    // save, not that no save was asked for.
    model->setRemember(true);
    // The file route cannot serve the inner file system: the native route
    // opens it, and offers cancellation while it does.
    prompt.fake.verifyPassword.pushError(StorageError::fileSystemOpenFailed(4506));
    model->mount();
    // Cancelling has to wait for the native route to be under way, since this test is about a
    // cancel that meets a mount about to succeed.
    ASSERT_TRUE(testing::pumpUntil([&] { return model->isNativeCancellationAvailable(); }));
    EXPECT_TRUE(model->canCancel());
    model->cancel();
    EXPECT_TRUE(model->isCancelling());
    EXPECT_FALSE(model->canCancel());
    // The gate opens after the cancel was taken, so the native mount succeeds with the cancel
    // already pending and has to be undone.
    prompt.gate.open = true;
    ASSERT_TRUE(testing::pumpUntil([&] { return !model->isMounting(); }));
    EXPECT_TRUE(model->isFinished());
    EXPECT_EQ(prompt.finishes, 1);
    // One entry means one close, and its value false means without force.
    EXPECT_EQ(prompt.nativeCloses, std::vector<bool>{false});
    EXPECT_TRUE(prompt.manager->volumes().empty());
    EXPECT_TRUE(prompt.events.empty());
    EXPECT_EQ(items->count(SavedPasswordStore::service), 0);
    EXPECT_TRUE(model->password().empty());
}

TEST(MountPromptModel, AnAlreadyMountedStorageIsShownAndThePromptFinishes) {
    PromptFixture prompt;
    // The existing volume has the same container path as the prompt, which is how the model
    // recognises the storage as mounted.
    MountedVolume existing = testing::mountedVolume("Team Files", prompt.path, "/media/u/Team Files");
    prompt.manager->appendVolume(existing);
    auto model = prompt.makeLocal();
    PromptFixture::check(*model);
    model->setPassword("pw");
    ASSERT_TRUE(PromptFixture::mountAndWait(*model));
    EXPECT_EQ(prompt.workspace->opened, std::vector<std::string>{"/media/u/Team Files"});
    EXPECT_EQ(prompt.events, std::vector<std::string>{"Storage already mounted"});
    EXPECT_TRUE(model->isFinished());
    EXPECT_EQ(prompt.finishes, 1);

    // Finished is final: a second finish and every operation do nothing.
    model->finish();
    model->cancel();
    model->mount();
    EXPECT_EQ(prompt.finishes, 1);
    EXPECT_FALSE(model->isMounting());
}

// Python's compact JSON of the record with sorted keys; the texts reach the
// script through its environment.
std::string pythonRecord(const std::string& folder, const std::string& password, const std::string& name,
                         const std::string& source) {
    const std::string script = folder + "/record.py";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before Python reads it.
    std::ofstream(script) << "import json, os, sys\n"
                             "record = {'version': 1, 'password': os.environ['P'], 'displayName': os.environ['N'],\n"
                             "          'sourceDescription': os.environ['S']}\n"
                             "sys.stdout.write(json.dumps(record, sort_keys=True, separators=(',', ':')))\n";
    testing::ScopedEnvironment environment;
    // Passing the texts through the environment avoids quoting them for the shell and for Python;
    // the password under test holds quotes, a backslash and a tab.
    environment.set("P", password);
    environment.set("N", name);
    environment.set("S", source);
    // For password pw, name A and source /s the result is
    // {"displayName":"A","password":"pw","sourceDescription":"/s","version":1}. The script writes
    // no newline after it, so the result can be compared byte by byte.
    return testing::run("python3 '" + script + "'");
}

TEST(MountPromptModel, RememberingSavesOneRecordUnderTheVolumesIdentifierOnlyForAPasswordAlone) {
    auto items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue keychain(items);
    int observed = 0;
    const uint64_t token = SavedPasswordStore::addChangeObserver([&] { ++observed; });

    PromptFixture prompt;
    auto model = prompt.makeLocal();
    PromptFixture::check(*model);
    // Each special character tests the JSON writer: the quotes, the backslash and the tab have to
    // be escaped, while Python leaves the slash as it is, so a writer that escapes slashes would
    // differ.
    const std::string password = "pw \"quoted\" \\ slash/\t";
    model->setPassword(password);
    model->setRemember(true);
    ASSERT_TRUE(model->canRememberPassword());
    ASSERT_TRUE(PromptFixture::mountAndWait(*model));
    ASSERT_TRUE(model->isFinished());
    ASSERT_EQ(prompt.manager->volumes().size(), 1u);
    // The account name is the identifier of the mounted volume, so it can be read only after the
    // mount.
    const std::string account = prompt.manager->volumes()[0].id.text();
    const auto& saved = items->storage[std::string(SavedPasswordStore::service)];
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_EQ(saved.begin()->first, account);
    const std::string bytes(saved.begin()->second.begin(), saved.begin()->second.end());
    EXPECT_EQ(bytes, pythonRecord(prompt.folder.path(), password, "Team Files.tvc", prompt.path));
    // One save gives one change signal; a record written twice would count 2.
    EXPECT_EQ(observed, 1);
    EXPECT_EQ(prompt.events, std::vector<std::string>{"Storage mounted"});
    EXPECT_TRUE(model->password().empty());
    // The observer refers to the local counter, so it has to be removed before the counter goes
    // out of scope.
    SavedPasswordStore::removeChangeObserver(token);

    // A mount with a key-block backup succeeds (the native route) and saves
    // nothing, even with remember set behind the view's back.
    auto other = std::make_shared<MemoryKeychainItems>();
    // This keychain covers the first until the end of the test; the two scopes then unwind in
    // reverse order.
    ScopedKeychainValue otherKeychain(other);
    PromptFixture backed("/srv/storages/Backed.tvc");
    // With the gate open in advance the native route does not wait, as this part has nothing to do
    // in the middle of the mount.
    backed.gate.open = true;
    auto withBackup = backed.makeLocal();
    withBackup->setPassword("pw");
    withBackup->setUsesHeaderBackup(true);
    // The check comes after the backup option, because that option turns the prompt read-only and
    // a check made before would be out of date.
    PromptFixture::check(*withBackup);
    const std::string backup = std::string(backed.folder.path()) + "/header.kbb";
    testing::mustRun("printf backup > '" + backup + "'");
    backed.panels->answers.push_back({backup});
    withBackup->chooseHeaderBackup();
    ASSERT_TRUE(testing::pumpUntil([&] { return !withBackup->isChoosingHeaderBackup(); }));
    withBackup->setRemember(true);
    ASSERT_TRUE(PromptFixture::mountAndWait(*withBackup));
    EXPECT_TRUE(withBackup->isFinished()) << withBackup->errorMessage().value_or("");
    // One native open shows that the backup went by the native route and not by the file route.
    EXPECT_EQ(backed.gate.opens, 1);
    EXPECT_EQ(other->count(SavedPasswordStore::service), 0);
    EXPECT_TRUE(withBackup->password().empty());
}

// A container that opens only with its password and a key: a key file, or
// the private key of a certificate OpenSSL made. The key route's check opens
// the real file.
struct KeyedContainer {
    // Creates the storage in the constructor. A certificate container is made with the public
    // certificate id.cer but opened with the private key in id.p12, so creationKey and key differ;
    // with a key file they are the same path.
    KeyedContainer(const std::string& folder, bool certificate)
        : path(folder + "/Keyed.tvc"), key(folder + (certificate ? "/id.p12" : "/id.key")) {
        const std::string creationKey = certificate ? folder + "/id.cer" : key;
        if (certificate) {
            // OpenSSL first makes a self-signed certificate with its key, then converts the
            // certificate from PEM to DER, and last packs key and certificate into a PKCS#12 file.
            // That file has the same password as the storage, the one the test enters.
            testing::mustRun("cd '" + folder +
                             "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout id.pem -out id.pem.cer -days 1 "
                             "-subj /CN=user 2>/dev/null && openssl x509 -in id.pem.cer -outform DER -out id.cer && "
                             "openssl pkcs12 -export -inkey id.pem -in id.pem.cer -passout pass:pw -out id.p12");
        } else {
            std::ofstream(key, std::ios::binary) << std::string(64, 'k');
        }
        // The thread is joined at once, so its references to locals stay valid and the storage is
        // complete when the constructor returns. Exceptions are caught inside, because one that
        // leaves a thread's function would end the whole program.
        std::thread([&] {
            try {
                const int fd = ::open(creationKey.c_str(), O_RDONLY | O_CLOEXEC);
                // The one descriptor goes into the list that fits its kind and the other list
                // stays empty. It stays open until the storage has been created.
                const std::vector<int32_t> keyFiles = certificate ? std::vector<int32_t>{} : std::vector<int32_t>{fd};
                const std::vector<int32_t> certificates =
                    certificate ? std::vector<int32_t>{fd} : std::vector<int32_t>{};
                const std::string password = "pw";
                const TVCStorageCreationOptions options(0xF0, 0xBC000004, 128, 256, false, "", {});
                // The new session is closed right away, so that the mount under test opens the
                // finished file itself.
                StorageSession::create(
                    path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
                    8u << 20, options, keyFiles, certificates, nullptr, false, nullptr)
                    ->close();
                ::close(fd);
            } catch (const std::exception& error) {
                failure = describeError(error);
            }
        }).join();
    }
    std::string path;
    std::string key;
    // Empty when the storage was made, otherwise the text of the error; check it before using the
    // paths.
    std::string failure;
};

TEST(MountPromptModel, AMountWithAKeyFileOrAPrivateKeyRemembersNothing) {
    // Each turn builds its own keychain, folder, container and prompt, so the second case starts
    // without anything left from the first.
    for (const bool privateKey : {false, true}) {
        SCOPED_TRACE(privateKey ? "private key" : "key file");
        auto items = std::make_shared<MemoryKeychainItems>();
        ScopedKeychainValue keychain(items);
        int observed = 0;
        const uint64_t token = SavedPasswordStore::addChangeObserver([&] { ++observed; });

        testing::TemporaryFolder storages;
        const KeyedContainer container(storages.path(), privateKey);
        ASSERT_TRUE(container.failure.empty()) << container.failure;
        PromptFixture prompt(container.path);
        auto model = prompt.makeLocal();
        PromptFixture::check(*model);
        model->setPassword("pw");
        // Remember is set before the key is chosen, so that the checks below show the choice
        // itself clearing it.
        model->setRemember(true);
        if (privateKey) {
            prompt.panels->answers.push_back({container.key});
            model->choosePrivateKey();
            ASSERT_TRUE(testing::pumpUntil([&] { return !model->isChoosingPrivateKey(); }));
            ASSERT_TRUE(model->privateKey()) << model->errorMessage().value_or("");
            EXPECT_EQ(prompt.panels->requests.at(0).extensions, (std::vector<std::string>{"p12", "pfx"}));
        } else {
            // The editor makes its selections off the main thread, then hands them over.
            std::vector<StorageKeyFileSelection> chosen;
            // Joining before the next line makes sure that the selection is complete when the main
            // thread moves it into the model.
            std::thread([&] { chosen.push_back(StorageKeyFileSelection::make(container.key)); }).join();
            model->applyKeyFiles(std::move(chosen));
            ASSERT_EQ(model->keyFiles().size(), 1u);
        }
        EXPECT_FALSE(model->remember());
        EXPECT_FALSE(model->canRememberPassword());

        // Remember set again behind the view's back still saves nothing.
        model->setRemember(true);
        ASSERT_TRUE(model->canMount());
        ASSERT_TRUE(PromptFixture::mountAndWait(*model));
        EXPECT_TRUE(model->isFinished()) << model->errorMessage().value_or("");
        EXPECT_EQ(prompt.manager->volumes().size(), 1u);
        EXPECT_EQ(prompt.events, std::vector<std::string>{"Storage mounted"});
        EXPECT_EQ(items->count(SavedPasswordStore::service), 0);
        // Stronger than the empty keychain above: a record saved and then deleted would leave no
        // item but would still have signalled.
        EXPECT_EQ(observed, 0);
        EXPECT_TRUE(model->password().empty());
        SavedPasswordStore::removeChangeObserver(token);
    }
}

TEST(MountPromptModel, SMBWritingOffRefusesReadWriteUntilReadOnlyIsChosen) {
    PromptFixture prompt;
    // A default value answers each check, while a pushed answer would serve one call; this test
    // runs two checks on the same source.
    prompt.fake.isSMBSource.setDefaultValue(true);
    auto model = prompt.makeLocal();
    PromptFixture::check(*model);
    EXPECT_TRUE(model->isSMBSource());
    EXPECT_TRUE(model->smbReadOnly());
    EXPECT_EQ(model->sourceAccessError(),
              "Writing to SMB storages is disabled. Enable Allow writing to SMB storages in Settings after reviewing "
              "the overwrite warning.");
    model->setPassword("pw");
    EXPECT_FALSE(model->canMount());
    // Changing the mode opens a new check at once, so the refusal given for read-write cannot be
    // applied to read-only.
    model->setReadOnly(true);
    EXPECT_TRUE(model->isCheckingSource());
    PromptFixture::check(*model);
    EXPECT_FALSE(model->sourceAccessError());
    EXPECT_TRUE(model->canMount());
}

TEST(MountPromptModel, TheKeyBlockBackupNeedsATVCFileTheNativeRouteAndReadOnly) {
    PromptFixture archive("/srv/storages/Notes.TVA");
    auto notTVC = archive.makeLocal();
    // The setter refuses without an error for a file of another kind, so the option has to be read
    // back to see whether it was taken.
    notTVC->setUsesHeaderBackup(true);
    EXPECT_FALSE(notTVC->usesHeaderBackup());

    // The extension is in capitals to show that a TVC file is recognised whatever the case of its
    // letters.
    PromptFixture prompt("/srv/storages/Upper.TVC");
    auto model = prompt.makeLocal();
    PromptFixture::check(*model);
    model->setPassword("pw");
    model->setRemember(true);
    // One call changes three things: the backup option goes on, read-only goes on with it, and
    // remember, set just before, is cleared.
    model->setUsesHeaderBackup(true);
    EXPECT_TRUE(model->usesHeaderBackup());
    EXPECT_TRUE(model->readOnly());
    EXPECT_FALSE(model->remember());
    PromptFixture::check(*model);
    EXPECT_FALSE(model->canMount()) << "no backup chosen yet";
    const std::string backup = std::string(prompt.folder.path()) + "/header.kbb";
    testing::mustRun("printf backup > '" + backup + "'");
    // The panel's answer is queued first, because chooseHeaderBackup asks for it.
    prompt.panels->answers.push_back({backup});
    model->chooseHeaderBackup();
    ASSERT_TRUE(testing::pumpUntil([&] { return !model->isChoosingHeaderBackup(); }));
    ASSERT_TRUE(model->headerBackup()) << model->errorMessage().value_or("");
    EXPECT_EQ(prompt.panels->requests.at(0).title, "Select key-block backup");
    EXPECT_TRUE(model->canMount());
    // Switching the option off also drops the chosen file, so a later mount cannot use a backup
    // that is no longer shown.
    model->setUsesHeaderBackup(false);
    EXPECT_FALSE(model->headerBackup());
}

TEST(MountPromptModel, ACloudPromptStartsReadOnlyWithoutACheck) {
    PromptFixture prompt;
    CloudObjectLocator locator{CloudProviderKind::dropbox, "acct", "file", "Vault.tvc", 4096, std::nullopt};
    auto model = prompt.makeCloud(locator);
    EXPECT_TRUE(model->readOnly());
    EXPECT_FALSE(model->isCheckingSource());
    EXPECT_EQ(model->locationText(), "Dropbox — mounted directly from the selected revision");
    EXPECT_FALSE(model->canMount());
    model->setPassword("pw");
    // With no source check to wait for, the password alone makes the prompt ready; the local
    // prompts above also need a finished check.
    EXPECT_TRUE(model->canMount());
    EXPECT_EQ(prompt.fake.count("isSMBSource"), 0u);
}

TEST(MountPromptModel, ACloudPasswordIsRememberedUnderTheStoragesCloudIdentifier) {
    auto items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue keychain(items);
    PromptFixture prompt;
    const CloudObjectLocator locator{CloudProviderKind::dropbox, "acct", "file-7", "Vault.tvc", 4096, std::nullopt};
    const Uuid cloudIdentifier = randomUuid();
    std::vector<std::string> signalled;
    auto passwords = std::make_shared<testing::ScriptedCloudStoragePasswords>();
    // Gives the identifier for this very locator and nothing for another, so a save under the
    // expected account also shows that the model asked with the right one.
    passwords->identifier = [&](const CloudObjectLocator& given) {
        return given == locator ? std::optional<Uuid>(cloudIdentifier) : std::nullopt;
    };
    passwords->signal = [&](std::string item) -> QCoro::Task<> {
        signalled.push_back(item);
        co_return;
    };
    MountPromptModel::Services services = prompt.services();
    // The services are filled in before the model is made from them, as it is the constructor that
    // receives them.
    services.cloud = passwords;
    prompt.fake.mountCloudObject.push(
        [&](CloudObjectLocator given, std::string, std::optional<std::string>, std::optional<bool> reveal) {
            EXPECT_EQ(reveal, std::nullopt) << "the setting decides whether the volume is shown";
            MountedVolume volume = testing::mountedVolume("Vault", "", "/media/u/Vault");
            // The volume carries the locator it was mounted from, as it has no container path to
            // tell its source.
            volume.cloudLocator = given;
            return volume;
        });
    MountPromptModel model(locator, std::string("item-9"), std::nullopt, *prompt.manager, prompt.notifier(), services);
    model.setPassword("pw");
    model.setRemember(true);
    ASSERT_TRUE(PromptFixture::mountAndWait(model));
    ASSERT_TRUE(model.isFinished()) << model.errorMessage().value_or("");
    // Looks the record up under the cloud identifier, not the volume's own. A missing account
    // gives nullopt, so the test fails at the assertion below instead of dereferencing the end
    // iterator.
    const std::optional<SavedPasswordStore::StoredPassword> saved = [&] {
        auto account = items->storage[std::string(SavedPasswordStore::service)].find(cloudIdentifier.text());
        return account == items->storage[std::string(SavedPasswordStore::service)].end()
                   ? std::nullopt
                   : SavedPasswordStore::decodeStoredPassword(account->second);
    }();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->password.view(), "pw");
    EXPECT_EQ(saved->displayName, "Vault.tvc");
    // The source text joins the provider and the file name, since a cloud storage has no local
    // path to show.
    EXPECT_EQ(saved->sourceDescription, "Dropbox — Vault.tvc");
    // The item given to the constructor is signalled once; a second signal would make the list
    // longer and fail here.
    EXPECT_EQ(signalled, std::vector<std::string>{"item-9"});
}

}  // namespace
}  // namespace tessarine
