// Unreadable session records set aside: which files move, where they go and
// under what name, and that the listing trusts the folder again afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/volumes/native/native_session_recovery_unreadable.h"
#include "app/volumes/native/native_session_store.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {
namespace {

// The request whose record these tests write. Its text plus ".json" is the one file name under
// which that record counts as readable.
const Uuid kAsideRequest = *Uuid::parse("5D3B1C2A-0F4E-4B6A-9C8D-7E6F5A4B3C2D");
const Uuid kAsideOtherRequest = *Uuid::parse("6E4C2D3B-1A5F-4C7B-8D9E-0F1A2B3C4D5E");
// 2025-03-04 05:06:07 UTC.
const auto kAsideNow = std::chrono::system_clock::from_time_t(1741064767);
// Spells kAsideNow in UTC without separators, so the two constants have to change together. A
// moved file is expected under this stamp, a blank and its old name, as in "20250304T050607Z
// notes.json".
constexpr const char* kAsideStamp = "20250304T050607Z";

// A session store inside a temporary folder. The member order matters: folder_ comes first, so its
// path exists when environment_ points XDG_DATA_HOME into it, and the variable is put back before
// the folder object goes away.
class AsideStore {
public:
    AsideStore() : environment_("XDG_DATA_HOME", (folder_.path() + "/data").c_str()) {
        // Asked for only in the body, when XDG_DATA_HOME already names the test's folder. write()
        // makes no directories itself and relies on this call leaving the folder in place.
        sessions_ = nativeSessionDirectory().path();
    }
    const std::string& sessions() const { return sessions_; }
    // A sibling of the session folder, not a child: the suffix is added to the folder's own name.
    std::string aside() const { return sessions_ + "-unreadable"; }

    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = sessions_ + "/" + name;
        // The temporary stream is gone at the end of the statement, so the text is on file before
        // chmod runs. Writing a name again replaces its text, and chmod gives mode 0600 whatever
        // the umask is.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), 0600);
        return path;
    }

private:
    TemporaryFolder folder_;
    ScopedEnvironment environment_;
    std::string sessions_;
};

std::string asideRecordText(const Uuid& request, size_t size = 0) {
    NativeSessionSnapshot snapshot(request, StorageURL::fileURL("/home/u/Projects.tvc"));
    snapshot.phase = NativeTVCSessionPhase::mounted;
    snapshot.registration = nativeRegistrationFor(request);
    std::string text = snapshot.encode();
    // Blanks after a JSON value do not change it, so only the length varies. A size of 0, or one
    // below the record's own length, adds nothing.
    if (text.size() < size) text.append(size - text.size(), ' ');
    return text;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    // lstat looks at the name itself, so a symbolic link counts as present even when its target is
    // gone.
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// One file and whether it has to move. The text is a function, so it is built when its row runs.
struct AsideRow {
    const char* what;
    std::string name;
    std::function<std::string()> text;
    bool unreadable;
};

TEST(NativeSessionRecoveryUnreadable, MovesEveryFileTheStoreRefusesAndNothingElse) {
    const std::string own = kAsideRequest.text() + ".json";
    std::string lower = own;
    // The cast matters because tolower is undefined for a negative char.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    const AsideRow rows[] = {
        {"a readable record", own, [] { return asideRecordText(kAsideRequest); }, false},
        {"a readable record of 65,536 bytes", own, [] { return asideRecordText(kAsideRequest, 65536); }, false},
        {"a record over 65,536 bytes", own, [] { return asideRecordText(kAsideRequest, 65537); }, true},
        {"a file that is not JSON", own, [] { return std::string("{\"requestID\": "); }, true},
        {"an empty file", own, [] { return std::string(); }, true},
        {"a record under a foreign name", "notes.json", [] { return asideRecordText(kAsideRequest); }, true},
        {"a record under the lower-case name", lower, [] { return asideRecordText(kAsideRequest); }, true},
        {"a record under another request's name", kAsideOtherRequest.text() + ".json",
         [] { return asideRecordText(kAsideRequest); }, true},
        {"a file the listing does not read", kAsideRequest.text() + ".lock", [] { return std::string(); }, false},
    };
    for (const AsideRow& row : rows) {
        SCOPED_TRACE(row.what);
        // A new store for each row, so the result can list this row's file alone.
        AsideStore store;
        const std::string text = row.text();
        const std::string path = store.write(row.name, text);

        const std::vector<SetAsideNativeSessionRecord> moved = setAsideUnreadableNativeSessionRecords(kAsideNow);

        if (!row.unreadable) {
            EXPECT_TRUE(moved.empty());
            EXPECT_TRUE(exists(path));
            continue;
        }
        ASSERT_EQ(moved.size(), 1u);
        // For the foreign name this gives "<sessions>-unreadable/20250304T050607Z notes.json".
        const std::string target = store.aside() + "/" + kAsideStamp + " " + row.name;
        EXPECT_EQ(moved[0].name, row.name);
        EXPECT_EQ(moved[0].path, target);
        EXPECT_FALSE(exists(path));
        EXPECT_EQ(fileText(target), text);
        // The listing throws on a refused file, so getting through shows that the moved one no
        // longer stands in its way.
        EXPECT_NO_THROW(listNativeSessionRecords());
    }
}

TEST(NativeSessionRecoveryUnreadable, KeepsTheFolderPrivateAndNeverReplacesAnEarlierFile) {
    AsideStore store;
    store.write("notes.json", "first");
    // Takes the name "<stamp> notes.json". The second call below uses the same time and so meets
    // it.
    ASSERT_EQ(setAsideUnreadableNativeSessionRecords(kAsideNow).size(), 1u);
    store.write("notes.json", "second");
    store.write("other.json", "third");
    const std::string readable = store.write(kAsideRequest.text() + ".json", asideRecordText(kAsideRequest));

    const std::vector<SetAsideNativeSessionRecord> moved = setAsideUnreadableNativeSessionRecords(kAsideNow);

    ASSERT_EQ(moved.size(), 2u);
    const std::string stamp = store.aside() + "/" + kAsideStamp;
    // On a clash a number goes between stamp and name, starting at 2. It counts per name:
    // other.json, moved in the same call, gets none.
    EXPECT_EQ(moved[0].path, stamp + " 2 notes.json");
    EXPECT_EQ(moved[1].path, stamp + " other.json");
    EXPECT_EQ(fileText(stamp + " notes.json"), "first");
    EXPECT_EQ(fileText(stamp + " 2 notes.json"), "second");
    EXPECT_TRUE(exists(readable));
    struct stat status {};
    ASSERT_EQ(::stat(store.aside().c_str(), &status), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, which must be
    // exactly 0700.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(listNativeSessionRecords().size(), 1u);
}

TEST(NativeSessionRecoveryUnreadable, RefusesAnAsideFolderOpenToOthers) {
    AsideStore store;
    // mkdir's mode is narrowed by the umask, so the chmod that follows makes sure the folder
    // really is open to others.
    ASSERT_EQ(::mkdir(store.aside().c_str(), 0755), 0);
    ::chmod(store.aside().c_str(), 0755);
    const std::string path = store.write("notes.json", "x");

    EXPECT_THROW(setAsideUnreadableNativeSessionRecords(kAsideNow), PlatformError);
    // The refusal has to come before the move, so the record is still under its old name.
    EXPECT_TRUE(exists(path));
}

}  // namespace
}  // namespace tessarine::testing
