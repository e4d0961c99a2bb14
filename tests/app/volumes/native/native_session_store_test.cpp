// The session store on a folder of the test's own: which files the listing and
// the single read accept, and how they refuse the others.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/volumes/native/native_session_store.h"
#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/scoped_environment.h"

namespace tessarine::testing {
namespace {

// Results of storeOutcome that share one int with errno values. Those are positive, so 0 and the
// negative numbers cannot be mistaken for one.
constexpr int kStoreAccepted = 0;
constexpr int kStoreDecodeFailure = -1;

// Points XDG_DATA_HOME at a fresh folder for one test and puts it back.
class StoreFolder {
public:
    StoreFolder() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char path[] = "/tmp/tessarine-session-store-XXXXXX";
        if (!::mkdtemp(path)) throw std::runtime_error("mkdtemp failed");
        root_ = path;
        environment_.set("XDG_DATA_HOME", (root_ + "/data").c_str());
    }
    ~StoreFolder() {
        // The error_code overload reports a failure without throwing, which a destructor must not
        // do. The folder goes first; XDG_DATA_HOME is put back afterwards, when environment_ is
        // destroyed.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Written out here and not taken from nativeSessionDirectory(), so that the tests can hold the
    // store's path against an independent one.
    std::string sessions() const { return root_ + "/data/com.ombrix.tessarinemount/NativeTVCSessions"; }
    const std::string& root() const { return root_; }

private:
    std::string root_;
    ScopedEnvironment environment_;
};

const Uuid kStoreRequest = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

// A record that both the listing and the single read accept under the name of its request. The
// rows below start from it and change one property, so a refusal can be put down to that property.
NativeSessionSnapshot storeSnapshot(const Uuid& request = kStoreRequest) {
    NativeSessionSnapshot snapshot(request, StorageURL::fileURL("/home/u/Secret Stuff.tvc"));
    snapshot.phase = NativeTVCSessionPhase::mounted;
    snapshot.registration = nativeRegistrationFor(request);
    return snapshot;
}

// The record text padded with blanks to `size` bytes when that is larger.
std::string storeText(const NativeSessionSnapshot& snapshot, size_t size = 0) {
    std::string text = snapshot.encode();
    if (text.size() < size) text.append(size - text.size(), ' ');
    return text;
}

// The mode is set by chmod after the file is written, so 0644 or 0600 comes out exactly, whatever
// the umask is.
void writeStoreFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// Turns a call into one comparable number: 0 when it returns, the errno for a POSIX PlatformError,
// -1 for a record that does not decode. Results of the call are dropped.
template <class Operation>
int storeOutcome(Operation operation) {
    try {
        operation();
        return kStoreAccepted;
    } catch (const PlatformError& error) {
        // A PlatformError of another domain becomes -2, which no row expects, so its code cannot
        // pass for an errno. Exceptions of other types leave the function and fail the test.
        return error.errorDomain() == kPOSIXErrorDomain ? error.errorCode() : -2;
    } catch (const RecordDecodingError&) {
        return kStoreDecodeFailure;
    }
}

struct StoreRow {
    const char* name;
    // Makes the one file of the row in the session folder; answers its path.
    std::function<std::string(const std::string& folder)> make;
    // Expected storeOutcome of listNativeSessionRecords and, in the field below, of
    // readNativeSessionRecord. They are kept apart because several rows are accepted by one and
    // refused by the other.
    int listing;
    int reading;
};

// The text of a Uuid is upper case, so this is the spelling that the listing asks for.
std::string recordPath(const std::string& folder, const Uuid& request = kStoreRequest) {
    return folder + "/" + request.text() + ".json";
}

// Each row puts one record into a new store and runs both ways of reading over it. ESTALE is the
// answer to a record that breaks a rule; text of the wrong shape fails as a decoding error
// instead.
TEST(NativeSessionStore, FileRulesForTheListingAndTheSingleRead) {
    const StoreRow rows[] = {
        {"a plain record",
         [](const std::string& f) {
             writeStoreFile(recordPath(f), storeText(storeSnapshot()));
             return recordPath(f);
         },
         kStoreAccepted, kStoreAccepted},
        {"a lower-case name",
         [](const std::string& f) {
             // The listing holds the file name against the spelling of the record's request and
             // refuses this one. The single read is handed path and request by its caller and
             // takes the record.
             std::string lower = kStoreRequest.text();
             for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
             writeStoreFile(f + "/" + lower + ".json", storeText(storeSnapshot()));
             return f + "/" + lower + ".json";
         },
         ESTALE, kStoreAccepted},
        {"exactly 65536 bytes",
         [](const std::string& f) {
             // The largest length accepted; the next row is one byte longer and refused. The
             // padding is blanks, so length is the only difference between the two.
             writeStoreFile(recordPath(f), storeText(storeSnapshot(), 65536));
             return recordPath(f);
         },
         kStoreAccepted, kStoreAccepted},
        {"65537 bytes",
         [](const std::string& f) {
             writeStoreFile(recordPath(f), storeText(storeSnapshot(), 65537));
             return recordPath(f);
         },
         ESTALE, ESTALE},
        {"an empty file",
         [](const std::string& f) {
             // No text at all counts as a broken rule, ESTALE, and not as a decoding failure.
             writeStoreFile(recordPath(f), "");
             return recordPath(f);
         },
         ESTALE, ESTALE},
        {"both registrations",
         [](const std::string& f) {
             auto snapshot = storeSnapshot();
             // A record may hold a current or a retired registration, but not both. The next row
             // shows that the retired one alone is fine.
             snapshot.retiredRegistration = snapshot.registration;
             writeStoreFile(recordPath(f), storeText(snapshot));
             return recordPath(f);
         },
         ESTALE, ESTALE},
        {"only the retired registration",
         [](const std::string& f) {
             auto snapshot = storeSnapshot();
             // std::exchange hands over the old registration and leaves the field empty in one
             // step, so the record never holds both.
             snapshot.retiredRegistration = std::exchange(snapshot.registration, std::nullopt);
             writeStoreFile(recordPath(f), storeText(snapshot));
             return recordPath(f);
         },
         kStoreAccepted, kStoreAccepted},
        {"intent version 2",
         [](const std::string& f) {
             auto snapshot = storeSnapshot();
             // Version 1 is accepted in the next row and a record without this field set in the
             // first one, so it is the number that is refused here.
             snapshot.registrationIntentVersion = 2;
             writeStoreFile(recordPath(f), storeText(snapshot));
             return recordPath(f);
         },
         ESTALE, ESTALE},
        {"intent version 1",
         [](const std::string& f) {
             auto snapshot = storeSnapshot();
             snapshot.registrationIntentVersion = 1;
             writeStoreFile(recordPath(f), storeText(snapshot));
             return recordPath(f);
         },
         kStoreAccepted, kStoreAccepted},
        {"a .TVC source",
         [](const std::string& f) {
             auto snapshot = storeSnapshot();
             // The extension is matched without regard to case, while another extension, as in the
             // next row, is refused.
             snapshot.sourceURL = StorageURL::fileURL("/home/u/LOUD.TVC");
             writeStoreFile(recordPath(f), storeText(snapshot));
             return recordPath(f);
         },
         kStoreAccepted, kStoreAccepted},
        {"a .tva source",
         [](const std::string& f) {
             auto snapshot = storeSnapshot();
             snapshot.sourceURL = StorageURL::fileURL("/home/u/archive.tva");
             writeStoreFile(recordPath(f), storeText(snapshot));
             return recordPath(f);
         },
         ESTALE, ESTALE},
        {"a registration of another request",
         [](const std::string& f) {
             auto snapshot = storeSnapshot();
             // The record and its file name agree; only the registration inside belongs to another
             // request.
             snapshot.registration = nativeRegistrationFor(randomUuid());
             writeStoreFile(recordPath(f), storeText(snapshot));
             return recordPath(f);
         },
         ESTALE, ESTALE},
        {"a record of another request under this name",
         [](const std::string& f) {
             // The record is consistent in itself, but the file name and the request asked for
             // differ from the one inside.
             writeStoreFile(recordPath(f), storeText(storeSnapshot(randomUuid())));
             return recordPath(f);
         },
         ESTALE, ESTALE},
        {"mode 0644",
         [](const std::string& f) {
             // Permissions for others do not trouble the listing, while the single read insists on
             // a private file.
             writeStoreFile(recordPath(f), storeText(storeSnapshot()), 0644);
             return recordPath(f);
         },
         kStoreAccepted, ESTALE},
        {"a second hard link",
         [](const std::string& f) {
             writeStoreFile(recordPath(f), storeText(storeSnapshot()));
             // Raises the link count to 2, which the single read refuses. The extra name has no
             // ".json", so the listing does not take it for a second record.
             std::filesystem::create_hard_link(recordPath(f), f + "/second-name");
             return recordPath(f);
         },
         kStoreAccepted, ESTALE},
        {"a symbolic link",
         [](const std::string& f) {
             // The target is a good record under a name that the listing skips, so both refusals
             // concern the link itself. ELOOP is what Linux reports when a symbolic link is opened
             // with O_NOFOLLOW.
             writeStoreFile(f + "/elsewhere", storeText(storeSnapshot()));
             std::filesystem::create_symlink(f + "/elsewhere", recordPath(f));
             return recordPath(f);
         },
         ESTALE, ELOOP},
        {"text that is no record",
         [](const std::string& f) {
             // Valid JSON whose requestID is a number. It fails in the decoder, before the rules
             // that answer ESTALE.
             writeStoreFile(recordPath(f), "{\"requestID\": 3}");
             return recordPath(f);
         },
         kStoreDecodeFailure, kStoreDecodeFailure},
    };
    for (const StoreRow& row : rows) {
        SCOPED_TRACE(row.name);
        StoreFolder store;
        // This call also makes the session folder into which the row writes its file.
        const std::string folder = nativeSessionDirectory().path();
        const std::string path = row.make(folder);
        // Both reads run before the check that the path still exists, so that check covers the two
        // of them. The single read always asks for kStoreRequest, whatever the record says.
        EXPECT_EQ(storeOutcome([] { listNativeSessionRecords(); }), row.listing);
        EXPECT_EQ(storeOutcome([&] { readNativeSessionRecord(StorageURL::fileURL(path), kStoreRequest); }),
                  row.reading);
        // Nothing in the store removes or repairs a refused record.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    }
}

TEST(NativeSessionStore, ReadsBackWhatTheJournalWrote) {
    StoreFolder store;
    const NativeSessionSnapshot snapshot = storeSnapshot();
    // The address comes from the store and the text from the journal, so this test ties the two
    // together without the helpers that write files directly.
    const StorageURL url = nativeSessionRecordURL(kStoreRequest);
    // The journal refuses the main thread.
    std::thread([&] { NativeTVCJournal::write(snapshot.encode(), url); }).join();
    // Compares the whole snapshot, so a field lost in encoding or decoding shows up here.
    EXPECT_EQ(readNativeSessionRecord(url, kStoreRequest), snapshot);
    const auto listed = listNativeSessionRecords();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, url);
    EXPECT_EQ(listed[0].second, snapshot);
    // Asked for another request, the same record is refused.
    EXPECT_EQ(storeOutcome([&] { readNativeSessionRecord(url, randomUuid()); }), ESTALE);
}

TEST(NativeSessionStore, TheFolderIsPrivateAndRecordsAreNamedByUpperCaseIdentifier) {
    StoreFolder store;
    // Given in lower case on purpose: the file name below has to come out in upper case.
    const Uuid request = *Uuid::parse("abcdef01-2345-4678-9abc-def012345678");
    const StorageURL url = nativeSessionRecordURL(request);
    EXPECT_EQ(url.path(), store.sessions() + "/ABCDEF01-2345-4678-9ABC-DEF012345678.json");
    struct stat status {};
    // The test makes no folder itself, so asking for the record's address must have made this one
    // and its parent, both with mode 0700.
    ASSERT_EQ(::stat(store.sessions().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((store.root() + "/data/com.ombrix.tessarinemount").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // An existing folder is used as it is.
    ::chmod(store.sessions().c_str(), 0750);
    // A second call must leave the 0750 alone and not set 0700 again.
    nativeSessionDirectory();
    ASSERT_EQ(::stat(store.sessions().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
}

TEST(NativeSessionStore, ListsOnlyRecordsInIdentifierOrder) {
    StoreFolder store;
    const std::string folder = nativeSessionDirectory().path();
    // None of these names ends in ".json". Their text "x" is no record, so the listing would fail
    // if it read one of them.
    for (const char* name : {"/A.lock", "/A.owner.log", "/.0F00BA55-0000-4000-8000-000000000000.pending"})
        writeStoreFile(folder + name, "x");
    EXPECT_TRUE(listNativeSessionRecords().empty());

    const Uuid later = *Uuid::parse("F0000000-0000-4000-8000-000000000000");
    const Uuid earlier = *Uuid::parse("10000000-0000-4000-8000-000000000000");
    // Written with the later identifier first, so the order checked below does not follow the
    // order of creation.
    for (const Uuid& request : {later, earlier})
        writeStoreFile(recordPath(folder, request), storeText(storeSnapshot(request)));
    const auto listed = listNativeSessionRecords();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].second.requestID, earlier);
    EXPECT_EQ(listed[1].second.requestID, later);

    // One bad record fails the whole listing.
    writeStoreFile(folder + "/Z.json", "");
    // The two good records are still there, yet the empty Z.json makes the listing throw instead
    // of returning a part.
    EXPECT_EQ(storeOutcome([] { listNativeSessionRecords(); }), ESTALE);
}

TEST(NativeSessionStore, MissingRecordsAndRemoval) {
    StoreFolder store;
    const StorageURL url = nativeSessionRecordURL(kStoreRequest);
    // A missing file gives ENOENT, which callers can tell from the ESTALE of a refused record.
    EXPECT_EQ(storeOutcome([&] { readNativeSessionRecord(url, kStoreRequest); }), ENOENT);
    // Removing an absent record is not an error; the result tells whether there was a file to
    // remove.
    EXPECT_FALSE(removeNativeSessionRecord(url));
    writeStoreFile(url.path(), storeText(storeSnapshot()));
    EXPECT_TRUE(removeNativeSessionRecord(url));
    EXPECT_FALSE(std::filesystem::exists(url.path()));
}

}  // namespace
}  // namespace tessarine::testing
