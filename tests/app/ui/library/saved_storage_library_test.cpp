// The storage library over in-memory hooks: the stored form, the listing's
// refreshes, the refusals, and that nothing stored is ever lost.

#include "app/ui/library/saved_storage_library.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <map>
#include <set>

#include "app/runtime/mount_texts.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "tests/app/runtime/python_oracle.h"
#include "tests/app/ui/library/in_memory_library_files.h"

namespace tessarine {
// Named, not anonymous: g++ refuses coroutine frames of templates whose
// types have internal linkage (-Wsubobject-linkage).
namespace saved_storage_library_test {

// What became of a task, as plain data: a failed one leaves value empty and error filled.
template <class T>
struct Result {
    std::optional<T> value;
    std::string error;  // the error's description, "" for none
};

// Turns a throw into text so that tests can compare messages. An Error is asked for its
// description() first; any other std::exception gives its what(). Something thrown that is neither
// passes through to the caller.
template <class T>
QCoro::Task<Result<T>> capture(QCoro::Task<T> task) {
    Result<T> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            result.value.emplace(co_await std::move(task));
        }
    } catch (const Error& error) {
        result.error = error.description();
    } catch (const std::exception& error) {
        result.error = error.what();
    }
    co_return result;
}

// The value of a task that returns nothing, since std::optional<void> is not allowed and Result
// needs a real type.
struct Done {};

// Drives a task to its end from ordinary test code and returns its Result: Result<Done> for a void
// task, Result<T> for the others.
template <class T>
auto run(QCoro::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        // The lambda captures nothing and takes the task as a parameter on purpose. Parameters are
        // moved into the coroutine's frame, while captures would stay in the lambda object, which
        // is gone once this block ends.
        auto wrapped = [](QCoro::Task<> inner) -> QCoro::Task<Done> {
            co_await std::move(inner);
            co_return Done{};
        };
        return QCoro::waitFor(capture(wrapped(std::move(task))));
    } else {
        return QCoro::waitFor(capture(std::move(task)));
    }
}

}  // namespace saved_storage_library_test

namespace {

using saved_storage_library_test::Result;
using saved_storage_library_test::run;
using testing::InMemoryFiles;
using testing::uuidOf;

// Each test gets a fresh fixture, so the files, the save count and the post count start from
// nothing. The files outlive relaunch(), as a disk outlives a process.
class SavedStorageLibraryTest : public ::testing::Test {
public:
    SavedStorageLibraryTest() {
        // Observers belong to the class and not to one library, so this one goes on counting after
        // relaunch() drops the library.
        observer_ = SavedStorageLibrary::addChangeObserver([this] { ++posts; });
    }
    // Runs before the members are destroyed, so the observer is gone while posts still exists.
    ~SavedStorageLibraryTest() override { SavedStorageLibrary::removeChangeObserver(observer_); }

    // Made at first use, which lets a test fill files.stored before the library can read it, and
    // makes a new library after relaunch().
    SavedStorageLibrary& library() {
        if (!library_) library_ = std::make_unique<SavedStorageLibrary>(files.hooks());
        return *library_;
    }
    // A library made afresh, as at the next launch.
    void relaunch() { library_.reset(); }

    // An error fails the test but does not stop it: the caller goes on with an empty list. Callers
    // that take front() therefore rely on at least one entry being listed.
    std::vector<SavedStorageItem> items() {
        Result<std::vector<SavedStorageItem>> listed = run(library().items());
        EXPECT_EQ(listed.error, "");
        return listed.value.value_or(std::vector<SavedStorageItem>{});
    }
    Result<bool> add(const std::string& path, bool archivesSupported = true) {
        return run(library().add(StorageURL::fileURL(path), archivesSupported));
    }
    // The posts that reached the main thread so far.
    int postsDelivered() {
        // Each post was queued before the operation that made it returned.
        QCoreApplication::processEvents();
        // A running total since the fixture was made; reading it does not reset it.
        return posts;
    }
    // Nothing stored reads as a JSON null, which differs from the empty array of a library that
    // was emptied.
    nlohmann::json storedList() const { return nlohmann::json::parse(files.stored.value_or("null")); }

    InMemoryFiles files;
    int posts = 0;

private:
    uint64_t observer_ = 0;
    // Declared after files so that it is destroyed first: the library's hooks hold a reference to
    // files.
    std::unique_ptr<SavedStorageLibrary> library_;
};

TEST_F(SavedStorageLibraryTest, AddRefusesByTypeBeforeExistenceAndAcceptsTheExtensionInAnyCase) {
    files.create("/s/Upper.TVC", 1);
    files.create("/s/Mixed.Tva", 2);
    files.networkPaths.insert("/share/remote.tvc");
    files.create("/share/remote.tvc", 3);
    // A set type means that the add succeeds with true; an unset one means that it throws and
    // gives no value. The types themselves are compared in the listing further down.
    struct Case {
        std::string path;
        bool archivesSupported;
        std::string error;
        std::optional<StorageCreationType> type;
    };
    // The rows show the order of the checks. "/s/missing.tva" does not exist, yet with archives
    // off its type is what gets refused, while "/s/missing.tvc" passes the type check and is then
    // reported as not found. "/s/.tvc" counts as having no extension, because its only dot starts
    // the name.
    const Case cases[] = {
        {"/s/Upper.TVC", true, "", StorageCreationType::container},
        {"/s/Mixed.Tva", true, "", StorageCreationType::archive},
        {"/s/missing.tva", false, "TVA archives require the file route of tessarinefs.", {}},
        {"/s/notes.txt", true, "Select a Tessarine .tvc container or .tva archive.", {}},
        {"/s/no-extension", true, "Select a Tessarine .tvc container or .tva archive.", {}},
        {"/s/.tvc", true, "Select a Tessarine .tvc container or .tva archive.", {}},
        {"/s/missing.tvc", true, "The selected storage file could not be found.", {}},
        {"/share/remote.tvc",
         true,
         StorageBuildPolicyError(StorageBuildPolicyError::Kind::networkStorageUnavailable).description(),
         {}},
    };
    for (const Case& c : cases) {
        const Result<bool> added = add(c.path, c.archivesSupported);
        EXPECT_EQ(added.error, c.error) << c.path;
        // A refusal leaves no value at all; false is kept for a file that is already in the list.
        EXPECT_EQ(added.value, c.type ? std::optional<bool>(true) : std::nullopt) << c.path;
    }
    const std::vector<SavedStorageItem> listed = items();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].storageType, StorageCreationType::container);
    EXPECT_EQ(listed[1].storageType, StorageCreationType::archive);
    // One save for each of the two accepted files. The six refusals and the listing wrote nothing.
    EXPECT_EQ(files.saves, 2);
}

TEST_F(SavedStorageLibraryTest, WritesOnlyWhatChanges) {
    files.create("/s/a.tvc", 1);
    EXPECT_TRUE(items().empty());
    EXPECT_EQ(files.saves, 0) << "nothing stored and nothing written before the first add";
    EXPECT_EQ(add("/s/a.tvc").value, true);
    EXPECT_EQ(files.saves, 1);
    EXPECT_EQ(postsDelivered(), 1);
    // The same file again, also by another spelling of its path.
    EXPECT_EQ(add("/s/a.tvc").value, false);
    // Normalised by text alone: "." drops out and "x/.." cancels, which leaves "/s/a.tvc", so the
    // folder x need not exist.
    EXPECT_EQ(add("/s/./x/../a.tvc").value, false);
    // No entry has this identifier. Removing or replacing an unknown entry succeeds quietly and
    // writes nothing.
    EXPECT_EQ(run(library().remove(uuidOf(9))).error, "");
    EXPECT_EQ(run(library().replace(uuidOf(9), StorageURL::fileURL("/s/a.tvc"), true)).error, "");
    items();
    EXPECT_EQ(files.saves, 1);
    EXPECT_EQ(postsDelivered(), 1);

    // A failed save keeps the library as it was and tells nobody.
    files.create("/s/b.tvc", 2);
    files.failSaves = true;
    // The hook throws before it touches the stored bytes or the count. The listing of one entry
    // below shows that the library did not keep b.tvc in memory either.
    EXPECT_EQ(add("/s/b.tvc").error, "disk full");
    files.failSaves = false;
    EXPECT_EQ(items().size(), 1u);
    EXPECT_EQ(postsDelivered(), 1);

    const Uuid id = items().front().id;
    EXPECT_EQ(run(library().remove(id)).error, "");
    EXPECT_TRUE(items().empty());
    // An emptied library stores an empty array, not an absent value.
    EXPECT_EQ(storedList(), nlohmann::json::array());
    // The first add and this removal; the failed save in between posted nothing.
    EXPECT_EQ(postsDelivered(), 2);
}

TEST_F(SavedStorageLibraryTest, ReplaceKeepsTheEntryAndRefusesAnotherType) {
    const int file = files.create("/s/a.tvc", 1);
    files.create("/s/b.tvc", 2);
    files.create("/s/c.tva", 3);
    ASSERT_EQ(add("/s/a.tvc").value, true);
    const SavedStorageItem before = items().front();
    // Three refusals in the order of the checks. An archive is refused for differing from the
    // entry's type, but with archives off the missing file route is reported first. A file of the
    // right type that does not exist fails last.
    EXPECT_EQ(run(library().replace(before.id, StorageURL::fileURL("/s/c.tva"), true)).error,
              "Select another .tvc storage file.");
    EXPECT_EQ(run(library().replace(before.id, StorageURL::fileURL("/s/c.tva"), false)).error,
              "TVA archives require the file route of tessarinefs.");
    EXPECT_EQ(run(library().replace(before.id, StorageURL::fileURL("/s/gone.tvc"), true)).error,
              "The selected storage file could not be found.");
    // Still the single save of the add: a refused replacement leaves the stored entry alone.
    EXPECT_EQ(files.saves, 1);
    EXPECT_EQ(run(library().replace(before.id, StorageURL::fileURL("/s/b.tvc"), true)).error, "");
    // With the first file gone, an entry that still pointed at it would be listed as missing.
    files.remove(file);
    const std::vector<SavedStorageItem> after = items();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, before.id);
    EXPECT_EQ(after[0].url, StorageURL::fileURL("/s/b.tvc"));
    // Seed 2 is the fingerprint of b.tvc, so the identifier was taken again from the new file and
    // not carried over with the entry's id.
    EXPECT_EQ(storedList()[0]["passwordIdentifier"], uuidOf(2).text());
    // Built directly, because the entry above is a container and so yields only the other wording.
    EXPECT_EQ(SavedStorageLibraryError::replacementTypeMismatch(StorageCreationType::archive).description(),
              "Select another .tva storage file.");
}

TEST_F(SavedStorageLibraryTest, ListingFollowsTheFilesAndSavesItsRefreshesOnce) {
    // Five entries, each to meet a different change. They keep the order in which they are added,
    // so the indexes 0 to 4 below follow these lines.
    const int moved = files.create("/s/moved.tvc", 1);
    const int rebuilt = files.create("/s/rebuilt.tvc", 2);
    const int vanished = files.create("/s/vanished.tvc", 3);
    const int rewritten = files.create("/s/rewritten.tvc", 4);
    const int remote = files.create("/share/remote.tvc", 5);
    for (const char* path :
         {"/s/moved.tvc", "/s/rebuilt.tvc", "/s/vanished.tvc", "/s/rewritten.tvc", "/share/remote.tvc"})
        ASSERT_EQ(add(path).value, true) << path;
    EXPECT_EQ(postsDelivered(), 5);
    // Five at this point, one save for each add.
    const int savesBefore = files.saves;

    files.move(moved, "/t/moved.tvc");
    files.recreate(rebuilt);  // its bookmark no longer resolves; its path still names a file
    files.remove(vanished);
    // Written straight into the fields, which is allowed because no library operation is running.
    // The identity stays the same, so the bookmark still resolves and only the fingerprint differs
    // from the stored one.
    files.files[rewritten].fingerprint = uuidOf(40);  // a rewritten header
    files.savedPasswords.insert(uuidOf(40).bytes());
    // The file is still there and its bookmark still resolves; only the local-volume check and the
    // lookup by path refuse it from now on.
    files.networkPaths.insert("/share/remote.tvc");
    (void)remote;
    const nlohmann::json storedBefore = storedList();

    const std::vector<SavedStorageItem> listed = items();
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[0].url, StorageURL::fileURL("/t/moved.tvc"));
    EXPECT_EQ(listed[0].lastKnownPath, "/t/moved.tvc");
    EXPECT_EQ(listed[1].url, StorageURL::fileURL("/s/rebuilt.tvc"));
    EXPECT_TRUE(listed[2].isMissing());
    EXPECT_EQ(listed[2].lastKnownPath, "/s/vanished.tvc");
    EXPECT_EQ(listed[3].url, StorageURL::fileURL("/s/rewritten.tvc"));
    EXPECT_TRUE(listed[3].hasSavedPassword);
    EXPECT_TRUE(listed[4].isMissing()) << "a file on a network share is not reached";
    // Three entries change, the moved, the rebuilt and the rewritten one, yet they share one write
    // and one post: five of each before, six after.
    EXPECT_EQ(files.saves, savesBefore + 1);
    EXPECT_EQ(postsDelivered(), 6);

    const nlohmann::json stored = storedList();
    // In these hooks a bookmark is the identity and the path, so the moved file's goes from
    // "1|/s/moved.tvc" to "1|/t/moved.tvc". A stale bookmark is made anew at the place it resolved
    // to.
    EXPECT_NE(stored[0]["bookmarkData"], storedBefore[0]["bookmarkData"]);
    EXPECT_EQ(stored[0]["lastKnownPath"], "/t/moved.tvc");
    // Five files were created, so the recreated one got identity 6, and "2|/s/rebuilt.tvc" becomes
    // "6|/s/rebuilt.tvc".
    EXPECT_NE(stored[1]["bookmarkData"], storedBefore[1]["bookmarkData"]) << "a new bookmark of the path's file";
    EXPECT_EQ(stored[2], storedBefore[2]) << "a missing entry is kept as it was";
    EXPECT_EQ(stored[3]["passwordIdentifier"], uuidOf(40).text());
    EXPECT_EQ(stored[4], storedBefore[4]);

    // Nothing changed since: nothing is written.
    EXPECT_EQ(items(), listed);
    EXPECT_EQ(files.saves, savesBefore + 1);
    EXPECT_EQ(postsDelivered(), 6);

    // A fingerprint that cannot be taken keeps the identifier it had.
    files.failFingerprints = true;
    files.files[rewritten].fingerprint = uuidOf(41);
    // A new library has to start from the stored list. It keeps identifier 40, since taking the
    // new one fails, and so still finds the password saved under 40.
    relaunch();
    EXPECT_EQ(items(), listed);
    EXPECT_EQ(files.saves, savesBefore + 1);
}

TEST_F(SavedStorageLibraryTest, StoredValuesItCannotReadAreNeverLost) {
    // The type "tvz" is not one the library knows, so this element gives no record, but it has to
    // survive a save.
    const std::string foreign =
        R"({"bookmarkData":"AAEC","id":"11111111-2222-3333-4444-555555555555","lastKnownPath":"\/s\/new.tvz",)"
        R"("passwordIdentifier":"11111111-2222-3333-4444-555555555555","storageType":"tvz","version":1})";
    // Readable, though not in the form the library writes: a lower-case id, an extra key and
    // escaped slashes.
    const std::string valid =
        R"({"bookmarkData":"AAEC","extra":true,"id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","lastKnownPath":"\/s\/old.tvc",)"
        R"("passwordIdentifier":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEF","storageType":"tvc","version":1})";
    const std::string versionTwo =
        R"({"bookmarkData":"","id":"AAAAAAAA-BBBB-CCCC-DDDD-000000000002","lastKnownPath":"/s/two.tvc",)"
        R"("passwordIdentifier":"AAAAAAAA-BBBB-CCCC-DDDD-000000000002","storageType":"tvc","version":2})";
    const std::string noPath =
        R"({"bookmarkData":"","id":"AAAAAAAA-BBBB-CCCC-DDDD-000000000003","lastKnownPath":"",)"
        R"("passwordIdentifier":"AAAAAAAA-BBBB-CCCC-DDDD-000000000003","storageType":"tvc","version":1})";
    files.create("/s/old.tvc", 7);
    files.create("/s/b.tvc", 8);
    // Set before library() is first called, since that call makes the library that will read it.
    files.stored = "[" + foreign + "," + valid + "," + versionTwo + "," + noPath + "]";

    Result<std::vector<SavedStorageLibrary::Record>> records = run(library().loadRecords());
    ASSERT_EQ(records.value.value_or(std::vector<SavedStorageLibrary::Record>{}).size(), 1u);
    EXPECT_EQ(records.value->front().lastKnownPath, "/s/old.tvc") << "\"\\/\" reads as \"/\"";
    // The lower-case id is read all the same and written out in upper case.
    EXPECT_EQ(records.value->front().id.text(), "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    EXPECT_EQ(files.saves, 0) << "nothing is written at load";

    ASSERT_EQ(add("/s/b.tvc").value, true);
    const nlohmann::json stored = storedList();
    ASSERT_EQ(stored.size(), 3u) << *files.stored;
    // Compared as parsed JSON, so the order of keys and the escaping do not matter here.
    EXPECT_EQ(stored[0], nlohmann::json::parse(foreign)) << "the element of another version, unchanged";
    EXPECT_EQ(stored[1]["lastKnownPath"], "/s/old.tvc");
    // A record that was understood is written again from its own fields, so a key it does not know
    // is dropped.
    EXPECT_FALSE(stored[1].contains("extra"));
    EXPECT_EQ(stored[2]["lastKnownPath"], "/s/b.tvc");
    // This looks at the raw text, including the kept element, whose path came in as
    // "\/s\/new.tvz".
    EXPECT_EQ(files.stored->find("\\/"), std::string::npos) << "\"/\" is written unescaped";
    EXPECT_FALSE(files.unreadableCopy);

    // A value that is no list at all: an empty library, and a copy kept
    // before the first save replaces it.
    for (const std::string& unreadable : {std::string("not json"), std::string(R"({"a":1})")}) {
        // The first value does not parse; the second parses but is an object instead of an array.
        // Both are treated alike.
        files.stored = unreadable;
        // Cleared so that this round cannot pass on the copy left by the round before.
        files.unreadableCopy.reset();
        relaunch();
        EXPECT_TRUE(items().empty()) << unreadable;
        // Reading alone makes no copy; the copy is due only when a save is about to overwrite the
        // value.
        EXPECT_FALSE(files.unreadableCopy);
        ASSERT_EQ(add("/s/old.tvc").value, true);
        EXPECT_EQ(files.unreadableCopy, unreadable);
        EXPECT_EQ(storedList().size(), 1u);
        ASSERT_EQ(add("/s/b.tvc").value, true);
        // By the second save the stored value is a proper list, which must not replace the copy of
        // the unreadable one.
        EXPECT_EQ(files.unreadableCopy, unreadable) << "copied once";
    }
}

TEST_F(SavedStorageLibraryTest, StoredBytesMatchPythonsSortedCompactJSON) {
    files.create("/s/My Storage.tvc", 3);
    ASSERT_EQ(add("/s/My Storage.tvc").value, true);
    // Taken by value: the result that front() refers to is a temporary and is gone after this
    // statement.
    const SavedStorageLibrary::Record record = run(library().loadRecords()).value.value().front();
    // The bookmark is plain text, "1|/s/My Storage.tvc", so it can stand in a Python bytes literal
    // without escaping.
    const std::string bookmark(record.bookmarkData.begin(), record.bookmarkData.end());
    // The id is taken from the record, and the rest is built independently by Python. Sorted keys
    // and separators without spaces fix the layout, and end='' keeps print from adding a newline
    // that would break the comparison.
    const std::string expected = testing::python(
        "import base64, json\n"
        "records = [{'version': 1, 'id': '" +
        record.id.text() + "', 'bookmarkData': base64.b64encode(b'" + bookmark +
        "').decode(), 'lastKnownPath': '/s/My Storage.tvc', 'storageType': 'tvc', "
        "'passwordIdentifier': '" +
        uuidOf(3).text() +
        "'}]\n"
        "print(json.dumps(records, sort_keys=True, separators=(',', ':')), end='')");
    // Compares the text itself, so the order of keys, the spacing and the escaping all count.
    EXPECT_EQ(*files.stored, expected);
    // Python prints a UUID in lower case with hyphens in the standard places; raised to upper
    // case, it must equal the library's own text.
    EXPECT_EQ(record.id.text(),
              testing::python("import uuid; print(str(uuid.UUID('" + record.id.text() + "')).upper(), end='')"));
}

}  // namespace
}  // namespace tessarine
