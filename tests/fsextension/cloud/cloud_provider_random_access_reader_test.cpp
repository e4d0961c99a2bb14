// The random-access reader over the loopback Google Drive and Dropbox fakes
// with credentials in a keychain of its own, and over a counting client for
// the reader's own checks.

#include <gtest/gtest.h>

#include <atomic>
#include <variant>

#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/records/cloud_credential_records.h"
#include "fsextension/cloud/cloud_backing_error.h"
#include "fsextension/cloud/cloud_provider_random_access_reader.h"
#include "tests/cloudcore/records/records_test_support.h"
#include "tests/fsextension/cloud/unavailable_cloud_client.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/fake_dropbox.h"
#include "tests/support/private_runtime_directory.h"

namespace tessarine {
namespace {

using testing::FakeCloudProvider;
using testing::FakeDropbox;

std::string readerBytesText(const CloudBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Byte i is the letter 'A' + i % 26, so a range that starts one byte off shows different letters.
// For example, offset 30 gives 'E' and the last byte, offset 199, gives 'R'.
std::string readerAlphabet() {
    std::string bytes;
    for (int i = 0; i < 200; ++i) bytes += char('A' + i % 26);
    return bytes;
}

// Size and revision are the caller's to vary, since creation is refused on them. The mount ID is a
// fixed, well-formed UUID; the result of `parse` is dereferenced without a check, so the text must
// stay parseable.
CloudMountDescriptor readerDescriptor(CloudProviderKind provider, std::string accountID, std::string fileID,
                                      uint64_t size, std::optional<std::string> revision) {
    CloudMountDescriptor descriptor;
    descriptor.mountID = *Uuid::parse("6F1C2B9E-3D4A-4B5C-8D7E-9F0A1B2C3D4E");
    descriptor.locator = {provider, std::move(accountID), std::move(fileID), "Vault.tvc", size, std::move(revision)};
    return descriptor;
}

// A keychain and runtime folder of the test's own.
struct ReaderScene {
    // Tests create the scene before they store a credential, and it is declared before the fake
    // and the reader, so it is destroyed after both.
    testing::TmpfsRecordsKeychain keychain;
    testing::PrivateRuntimeDirectory runtime;
};

// The transport the extension makes; made after the fake, so that its
// connections are gone before the fake stops.
std::shared_ptr<CloudHTTPClient> readerTransport() {
    // Uses the reader's own timeout constants, so the tests run under the limits the reader
    // declares and follow them when they change.
    return makeCloudHTTPClient({.requestTimeout = CloudProviderRandomAccessReader::kRequestTimeout,
                                .resourceTimeout = CloudProviderRandomAccessReader::kResourceTimeout});
}

// What creating a reader threw, or none.
std::optional<CloudAccessError> creationError(const CloudMountDescriptor& descriptor,
                                              const CloudServiceSettings& settings) {
    try {
        // A reader that is created after all is closed at once, so a row that wrongly succeeds
        // leaves nothing open. Only `CloudAccessError` is turned into a value; another exception
        // escapes and fails the test.
        CloudProviderRandomAccessReader::make(descriptor, readerTransport(), settings)->close();
        return std::nullopt;
    } catch (const CloudAccessError& error) {
        return error;
    }
}

// The fourth row fixes the order of the checks: with both the revision and the credential missing,
// the answer is `remoteObjectChanged`, so the descriptor is judged before the keychain is asked.
TEST(CloudProviderRandomAccessReader, CreationRefusals) {
    struct Row {
        const char* what;
        uint64_t size;
        std::optional<std::string> revision;
        bool credential;
        CloudAccessError expected;
    };
    const Row rows[] = {
        {"size 0", 0, "7", true, CloudAccessError::remoteObjectChanged()},
        {"no revision", 200, std::nullopt, true, CloudAccessError::remoteObjectChanged()},
        {"empty revision", 200, "", true, CloudAccessError::remoteObjectChanged()},
        {"empty revision, no credential", 200, "", false, CloudAccessError::remoteObjectChanged()},
        {"no credential", 200, "7", false, CloudAccessError::notAuthenticated()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReaderScene scene;
        FakeCloudProvider fake(CloudProviderKind::googleDrive);
        if (row.credential) storeCloudCredential(CloudProviderKind::googleDrive, "acct", {"OLD", "r1", std::nullopt});
        EXPECT_EQ(creationError(readerDescriptor(CloudProviderKind::googleDrive, "acct", "f1", row.size, row.revision),
                                fake.settings()),
                  row.expected);
        // No request may have been made in any row: creation refuses from the descriptor and the
        // stored credential alone, before the network is used.
        EXPECT_TRUE(fake.requests().empty());
    }
}

TEST(CloudProviderRandomAccessReader, ReadsRangesOfAGoogleDriveFile) {
    const std::string bytes = readerAlphabet();
    {
        ReaderScene scene;
        FakeCloudProvider fake(CloudProviderKind::googleDrive);
        fake.addAccessToken("OLD");
        fake.addFile("f1", FakeCloudProvider::File{bytes, "7"});
        storeCloudCredential(CloudProviderKind::googleDrive, "acct", {"OLD", "r1", std::nullopt});
        // The reader is declared after the fake and so is destroyed before it. The size and
        // revision given here match the file added above.
        const auto reader = CloudProviderRandomAccessReader::make(
            readerDescriptor(CloudProviderKind::googleDrive, "acct", "f1", bytes.size(), "7"), readerTransport(),
            fake.settings());
        EXPECT_EQ(reader->length(), bytes.size());
        EXPECT_EQ(readerBytesText(reader->read(30, 40, {})), bytes.substr(30, 40));
        // The last byte of the file: offset 199 with length 1 ends exactly at the length of 200,
        // so it must not be treated as out of range.
        EXPECT_EQ(readerBytesText(reader->read(199, 1, {})), bytes.substr(199));
        reader->close();
        // The count is taken after `close`, so the comparison below shows that the refused read
        // failed locally and sent nothing.
        const size_t seen = fake.requests().size();
        EXPECT_THROW(reader->read(0, 1, {}), CloudAccessError);
        EXPECT_EQ(fake.requests().size(), seen);
    }
}

TEST(CloudProviderRandomAccessReader, ReadsRangesOfADropboxFileAtItsRevision) {
    const std::string bytes = readerAlphabet();
    {
        ReaderScene scene;
        FakeDropbox fake;
        fake.addAccessToken("OLD");
        fake.addFile("Vault.tvc", "r1", bytes);
        storeCloudCredential(CloudProviderKind::dropbox, FakeDropbox::kAccountID, {"OLD", "r1", std::nullopt});
        const auto reader = CloudProviderRandomAccessReader::make(
            readerDescriptor(CloudProviderKind::dropbox, FakeDropbox::kAccountID, "id:r1", bytes.size(), "r1"),
            readerTransport(), fake.settings());
        EXPECT_EQ(readerBytesText(reader->read(5, 100, {})), bytes.substr(5, 100));
        // The reader was made for revision r1. Once the fake holds r2 instead, a read has to fail
        // and must not return bytes of the new revision, which would mix two versions of one file.
        fake.replaceRevision("r1", "r2");
        try {
            reader->read(0, 10, {});
            // `ADD_FAILURE` records the failure without leaving the test, so the reader is still
            // closed afterwards.
            ADD_FAILURE() << "a read of a replaced revision succeeded";
        } catch (const CloudAccessError& error) {
            EXPECT_EQ(error, CloudAccessError::remoteObjectChanged());
        }
        reader->close();
    }
}

// A client whose ranged reads answer `answerLength` bytes; it counts reads and closes.
class CountingReadClient final : public testing::UnavailableCloudClient {
public:
    // Checks that the reader passes its locator's file ID, revision and size on unchanged.
    // `EXPECT` macros are required here, since the `ASSERT` ones return without a value and do not
    // compile in a function that returns one.
    CloudBytes cloudRead(const std::string& fileID, const std::string& revision, uint64_t size, uint64_t,
                         uint64_t length, std::stop_token) override {
        ++reads;
        EXPECT_EQ(fileID, "f1");
        EXPECT_EQ(revision, "7");
        EXPECT_EQ(size, 200u);
        // The sum is made in signed arithmetic so that a negative delta shortens the answer:
        // length 10 with delta -1 gives 9 bytes, with delta 1 it gives 11.
        return CloudBytes(size_t(int64_t(length) + answerDelta), 'x');
    }
    void close() override { ++closes; }

    int64_t answerDelta = 0;
    std::atomic<int> reads{0};
    std::atomic<int> closes{0};
};

// The client is declared first because the reader's initialiser uses it; members are initialised
// in declaration order. Swapping the two would hand the reader a pointer not yet constructed.
struct CountedReader {
    std::shared_ptr<CountingReadClient> client = std::make_shared<CountingReadClient>();
    CloudProviderRandomAccessReader reader{CloudObjectLocator{CloudProviderKind::box, "acct", "f1", "", 200, "7"},
                                           client};
};

using ReaderOutcome = std::variant<size_t, CloudAccessError, std::string>;

// Folds the three ways a read can end into one comparable value: the byte count, the
// `CloudAccessError` itself, or only the domain of another `Error`. The specific handler stands
// first so that an access error keeps its full value and is not reduced to a domain.
ReaderOutcome readerOutcome(CloudRandomAccessReader& reader, uint64_t offset, uint64_t length,
                            std::stop_token stop = {}) {
    try {
        return reader.read(offset, length, stop).size();
    } catch (const CloudAccessError& error) {
        return error;
    } catch (const Error& error) {
        return error.errorDomain();
    }
}

TEST(CloudProviderRandomAccessReader, OwnChecksAroundTheClientRead) {
    struct Row {
        const char* what;
        int64_t answerDelta;
        uint64_t length;
        bool closeFirst;
        bool cancelled;
        ReaderOutcome expected;
        int reads;
    };
    // The read counts show where each check sits. A closed reader refuses even a length of 0, so
    // the closed check comes before the shortcut for empty reads. A wrong answer length is noticed
    // only after the request, hence 1 read, while a cancelled read makes none.
    const Row rows[] = {
        {"exact answer", 0, 10, false, false, size_t(10), 1},
        {"length 0", 0, 0, false, false, size_t(0), 0},
        {"length 0 after close", 0, 0, true, false, CloudAccessError::closed(), 0},
        {"read after close", 0, 10, true, false, CloudAccessError::closed(), 0},
        {"one byte short", -1, 10, false, false, CloudAccessError::invalidContentRange(std::nullopt), 1},
        {"one byte long", 1, 10, false, false, CloudAccessError::invalidContentRange(std::nullopt), 1},
        {"cancelled before the request", 0, 10, false, true, std::string("TessarineEngine.CancellationError"), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CountedReader counted;
        counted.client->answerDelta = row.answerDelta;
        if (row.closeFirst) counted.reader.close();
        // The token is always passed, but a stop is requested before the read starts, so the
        // cancelled row tests the check ahead of the request and not an interruption of one.
        std::stop_source stop;
        if (row.cancelled) stop.request_stop();
        EXPECT_EQ(readerOutcome(counted.reader, 5, row.length, stop.get_token()), row.expected);
        EXPECT_EQ(counted.client->reads, row.reads);
    }
}

// Closing is idempotent: the second call must not reach the shared client again, so its counter
// stays at 1.
TEST(CloudProviderRandomAccessReader, ClosingTwiceClosesTheClientOnce) {
    CountedReader counted;
    EXPECT_EQ(counted.reader.length(), 200u);
    counted.reader.close();
    counted.reader.close();
    EXPECT_EQ(counted.client->closes, 1);
}

// The arguments of `invalidByteCount` are the required count and then the received one, the
// reverse of the order in the text: (4096, 17) reads "returned 17 bytes; 4096 were required". The
// inequality of (1, 2) and (2, 1) below guards that order. Seconds are printed with six decimals.
TEST(CloudBackingError, Texts) {
    const std::pair<CloudBackingError, const char*> rows[] = {
        {CloudBackingError::timedOut(75), "The cloud read timed out after 75.000000 seconds."},
        {CloudBackingError::timedOut(0.5), "The cloud read timed out after 0.500000 seconds."},
        {CloudBackingError::invalidByteCount(4096, 17), "The cloud returned 17 bytes; 4096 were required."},
        {CloudBackingError::reader("Token expired"), "Token expired"},
        {CloudBackingError::closed(), "The cloud storage reader is closed."},
    };
    for (const auto& [error, text] : rows) EXPECT_EQ(error.description(), text);
    EXPECT_EQ(CloudBackingError::invalidByteCount(1, 2), CloudBackingError::invalidByteCount(1, 2));
    EXPECT_NE(CloudBackingError::invalidByteCount(1, 2), CloudBackingError::invalidByteCount(2, 1));
    EXPECT_NE(CloudBackingError::timedOut(75), CloudBackingError::timedOut(76));
}

}  // namespace
}  // namespace tessarine
