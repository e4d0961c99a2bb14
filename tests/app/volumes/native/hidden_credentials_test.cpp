/*
 * Checks how storage credentials become the extension's input form, and how key file descriptors
 * are opened around a body and closed after it. WatchedKeyFiles makes real key files and reports
 * their opens and closes through inotify. Reading its events also empties the queue, so the tests
 * read once to drop earlier events and again after the step they measure. Most calls under test
 * run through offMainThread, since makeHiddenInputs refuses the main thread with EDEADLK, and
 * posixCodeOf turns a thrown PlatformError into a number to compare.
 */
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/volumes/native/helper_records.h"
#include "base/errors/platform_error.h"
#include "platform/process/run_process.h"
#include "tests/support/native_disk_fixtures.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::offMainThread;

// Gives 0 when the work returns normally and the error's code when it throws PlatformError. Any
// other exception type passes through and fails the test instead of being taken for a code.
int posixCodeOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const PlatformError& error) {
        return error.errorCode();
    }
    return 0;
}

// Key files in a folder of their own, with every open and close of them
// seen through inotify, in the order they happened.
class WatchedKeyFiles {
public:
    // IN_NONBLOCK makes the read in events() fail once the queue is empty, which ends its loop; a
    // blocking descriptor would hang there. IN_CLOEXEC keeps the descriptor out of the programs
    // the tests start.
    WatchedKeyFiles() : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~WatchedKeyFiles() { ::close(inotify_); }
    WatchedKeyFiles(const WatchedKeyFiles&) = delete;
    WatchedKeyFiles& operator=(const WatchedKeyFiles&) = delete;

    // Tmpfs folders are refused by the engine's vetting of key files.
    bool diskBacked() const {
        // The struct keyword is needed because the function statfs hides the type of the same
        // name. A failing call counts as not disk-backed, so the test is skipped.
        struct statfs volume {};
        return ::statfs(folder_.path().c_str(), &volume) == 0 && volume.f_type != TMPFS_MAGIC;
    }

    TVCKeyFileCapability make(const std::string& name) {
        const std::string path = folder_.path() + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the text is
        // on file before the capability is made from the path.
        std::ofstream(path) << "key material of " << name;
        TVCKeyFileCapability capability = offMainThread([&] { return TVCKeyFileCapability::fromSelectedPath(path); });
        // The watch comes last, so writing the file and making its capability leave no events.
        // IN_CLOSE_NOWRITE reports the close of a read-only descriptor; the close of a writable
        // one is not reported.
        names_[inotify_add_watch(inotify_, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE)] = name;
        return capability;
    }
    std::string path(const std::string& name) const { return folder_.path() + "/" + name; }

    // "open a", "close a", ... since the last call.
    std::vector<std::string> events() {
        std::vector<std::string> seen;
        // The bytes are read through inotify_event pointers, so the buffer needs that type's
        // alignment.
        alignas(inotify_event) char buffer[4096];
        ssize_t got;
        while ((got = ::read(inotify_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // The kernel also queues events that were not asked for, such as IN_IGNORED when a
                // watched file is deleted. Without this test, removing new2 would show up as
                // "close new2".
                if (event->mask & (IN_OPEN | IN_CLOSE_NOWRITE))
                    seen.push_back(std::string(event->mask & IN_OPEN ? "open " : "close ") + names_[event->wd]);
                // Records have variable length: the fixed header is followed by len bytes of name,
                // so the step must add both.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    }

private:
    testing::TemporaryFolder folder_;
    int inotify_;
    std::map<int, std::string> names_;
};

// Lists what each open descriptor points to, sorted so that two snapshots compare equal whatever
// the descriptor numbers are. The directory iterator's own descriptor is in each snapshot and
// cancels out. A link that cannot be read adds an empty string instead of throwing.
std::vector<std::string> openDescriptors() {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        entries.push_back(std::filesystem::read_symlink(entry.path(), ignored).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(HiddenInputs, TheFormHandedToTheExtension) {
    WatchedKeyFiles keys;
    if (!keys.diskBacked()) GTEST_SKIP() << "/tmp is tmpfs, which the engine refuses for key files";
    const TVCKeyFileCapability key = keys.make("k");
    keys.events();

    // Refused on the main thread, even with nothing to convert.
    EXPECT_EQ(posixCodeOf([] { makeHiddenInputs({}); }), EDEADLK);
    EXPECT_TRUE(offMainThread([] { return makeHiddenInputs({}); }).empty());

    // 256 credentials are accepted and the table below refuses 257, so the two cases pin the limit
    // from both sides. Each entry lists the same key twice, and both copies must come through.
    std::vector<StorageHiddenCredential> credentials(256);
    for (size_t i = 0; i < credentials.size(); ++i) credentials[i] = {"pw " + std::to_string(i), {key, key}, {}};
    const auto inputs = offMainThread([&] { return makeHiddenInputs(credentials); });
    ASSERT_EQ(inputs.size(), 256u);
    EXPECT_EQ(inputs[255].password, "pw 255");
    ASSERT_EQ(inputs[0].keyFiles.size(), 2u);
    // An oracle of its own reads the transfer form: JSON whose bookmark is base64.
    const std::string document(inputs[7].keyFiles[1].begin(), inputs[7].keyFiles[1].end());
    ProcessResult parsed =
        runProcess("/usr/bin/python3", {"-c",
                                        "import json,base64,sys; d=json.loads(sys.argv[1]); "
                                        "print(d['version'], len(base64.b64decode(d['bookmark'], validate=True)) > 0)",
                                        document});
    EXPECT_EQ(parsed.status, 0) << parsed.output;
    EXPECT_EQ(parsed.output, "1 True");
    // The transfer bytes must also read back into a capability with the identity of the key they
    // came from.
    EXPECT_EQ(offMainThread([&] { return TVCKeyFileCapability::fromTransferData(inputs[7].keyFiles[1]); }).identity(),
              key.identity());

    // Each refusal comes before any key file is looked at.
    struct Row {
        const char* what;
        std::function<void(std::vector<StorageHiddenCredential>&)> spoil;
    };
    // Each row puts one fault into an otherwise valid list. The NUL row passes the length 3
    // explicitly; without it the string would end at the NUL and be the valid password "a".
    const std::vector<Row> rows = {
        {"257 credentials",
         [&](auto& list) {
             list.push_back({"pw", {key}, {}});
         }},
        {"an empty password", [](auto& list) { list[3].password.clear(); }},
        {"512 bytes", [](auto& list) { list[3].password = std::string(512, 'p'); }},
        {"a NUL", [](auto& list) { list[3].password = std::string("a\0b", 3); }},
        {"a private key", [&](auto& list) { list[200].privateKeys.push_back(key); }},
    };
    // Empties the queue after the conversions above, so an event found after the loop can only
    // come from a refused list.
    keys.events();
    for (const Row& row : rows) {
        // A fresh copy for each row keeps one row's fault out of the next.
        std::vector<StorageHiddenCredential> spoiled = credentials;
        row.spoil(spoiled);
        EXPECT_EQ(posixCodeOf([&] { offMainThread([&] { makeHiddenInputs(spoiled); }); }), EINVAL) << row.what;
    }
    EXPECT_TRUE(keys.events().empty());
}

TEST(HiddenCredentialDescriptors, WalkOpensInOrderAndClosesInReverse) {
    WatchedKeyFiles keys;
    if (!keys.diskBacked()) GTEST_SKIP() << "/tmp is tmpfs, which the engine refuses for key files";
    std::vector<StorageHiddenCredential> credentials = {
        {"one", {keys.make("k1")}, {}},
        {"two", {keys.make("k2")}, {keys.make("p2")}},
        {"three", {keys.make("k3")}, {}},
    };
    keys.events();

    std::vector<std::string> passwords;
    std::vector<std::string> eventsInBody;
    std::vector<HiddenCredentialDescriptors> made;
    offMainThread([&] {
        withHiddenCredentialDescriptors(std::span<const StorageHiddenCredential>(credentials), 0, made,
                                        [&](std::vector<HiddenCredentialDescriptors>& list) {
                                            // The passwords are copied into strings here because
                                            // the list is empty again when the call returns.
                                            for (const auto& entry : list) passwords.emplace_back(entry.password);
                                            EXPECT_EQ(list[1].privateKeys.size(), 1u);
                                            // Reading the events inside the body splits them: the
                                            // opens end up here, and what is read after the call
                                            // shows only the closes.
                                            eventsInBody = keys.events();
                                        });
    });
    EXPECT_EQ(passwords, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(made.empty());
    // Every key file was open when the body ran; the last opened closes first.
    for (const char* name : {"k1", "k2", "p2", "k3"})
        EXPECT_NE(std::find(eventsInBody.begin(), eventsInBody.end(), std::string("open ") + name), eventsInBody.end());
    // The check of the opens ignores their order, so the order is proved here. Closing k3, p2, k2,
    // k1 is the reverse of a walk by credential that takes key files before private keys.
    EXPECT_EQ(keys.events(), (std::vector<std::string>{"close k3", "close p2", "close k2", "close k1"}));

    // A key file changed since it was chosen: the walk stops at it, the body
    // never runs, and nothing is left open.
    const std::vector<std::string> before = openDescriptors();
    // touch changes the times of k2 and leaves its content alone, which is already enough for
    // ESTALE. k1 comes before it in the walk, so the descriptor comparison below also covers a
    // file that was already opened.
    ASSERT_EQ(runProcess("/usr/bin/touch", {keys.path("k2")}).status, 0);
    keys.events();
    bool bodyRan = false;
    EXPECT_EQ(posixCodeOf([&] {
                  offMainThread([&] {
                      withHiddenCredentialDescriptors(
                          std::span<const StorageHiddenCredential>(credentials), 0, made,
                          [&](std::vector<HiddenCredentialDescriptors>&) { bodyRan = true; });
                  });
              }),
              ESTALE);
    EXPECT_FALSE(bodyRan);
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(openDescriptors(), before);
}

TEST(HiddenCredentialDescriptors, AddingAPasswordOpensTheNewKeyFilesInsideTheExisting) {
    WatchedKeyFiles keys;
    if (!keys.diskBacked()) GTEST_SKIP() << "/tmp is tmpfs, which the engine refuses for key files";
    const std::vector<TVCKeyFileCapability> existing = {keys.make("old")};
    std::vector<TVCKeyFileCapability> added = {keys.make("new1"), keys.make("new2")};
    keys.events();

    const size_t total = offMainThread([&] {
        // The body's return value is handed back by the call: one old and two new descriptors give
        // 3.
        return withAddedPasswordKeyFileDescriptors(existing, added,
                                                   [&](std::span<const int32_t> old, std::span<const int32_t> fresh) {
                                                       EXPECT_EQ(old.size(), 1u);
                                                       EXPECT_EQ(fresh.size(), 2u);
                                                       keys.events();
                                                       return old.size() + fresh.size();
                                                   });
    });
    EXPECT_EQ(total, 3u);
    // The new files close in the order they were given and the existing one closes last, so the
    // existing file stays open for as long as the new ones are.
    EXPECT_EQ(keys.events(), (std::vector<std::string>{"close new1", "close new2", "close old"}));

    // A new key file that is gone: no engine call, the existing one closed again.
    std::filesystem::remove(keys.path("new2"));
    bool bodyRan = false;
    // The capability for new2 is still held while its file is gone, so the failure comes when the
    // call tries to use it.
    const int code = posixCodeOf([&] {
        offMainThread([&] {
            withAddedPasswordKeyFileDescriptors(
                existing, added, [&](std::span<const int32_t>, std::span<const int32_t>) { bodyRan = true; });
        });
    });
    // Only some failure is required here, not a particular code.
    EXPECT_NE(code, 0);
    EXPECT_FALSE(bodyRan);
    const std::vector<std::string> events = keys.events();
    // back() on an empty vector is undefined, so the test has to stop here when no event was seen.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "close old");
}

}  // namespace
}  // namespace tessarine
