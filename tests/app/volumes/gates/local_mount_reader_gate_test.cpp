/*
 * Runs the mount route on a real file and watches the keychain record that the reader needs to
 * open it. The record is stored under the file's fingerprint identifier, and only when the attempt
 * holds a lease flagged as reader-protected. The keychain is an in-memory one installed for the
 * scope, so the tests can count records and take them away between mount attempts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/records/storage_file_fingerprint.h"
#include "registry/hand_over_services.h"
#include "tests/app/volumes/local_mount_route_fixture.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine {
namespace {

using testing::routeErrorText;
using testing::RouteFixture;

// The reader opens the container from the record the route leaves, and only
// a lease that protects the reader's file may stand behind it.
TEST(LocalMountReaderGate, TheReaderFileSourceNeedsAReaderProtectedLease) {
    // The flag has three states, and both unset and false refuse like a missing lease. Only the
    // last of the four rows mounts.
    testing::VolumeTestFolder folder;
    const std::string path = folder.path() + "/Reader.tvc";
    {
        std::ofstream file(path, std::ios::binary);
        // 8192 bytes of a fixed pattern, kept to the low eight bits: byte 37 is 259 - 256 = 3. The
        // fingerprint is taken from this file, so it must be written and closed first.
        for (int i = 0; i < 8192; ++i) file.put(static_cast<char>(i * 7));
    }
    // The fingerprint refuses the main thread in this edition.
    const Uuid identifier =
        std::async(std::launch::async, [&] { return StorageFileFingerprint(path).identifier(); }).get();

    struct Case {
        std::string label;
        bool lease;
        std::optional<bool> readerProtected;
        bool mounts;
    };
    for (const Case& c :
         {Case{"no lease", false, std::nullopt, false}, Case{"lease without the flag", true, std::nullopt, false},
          Case{"lease not reader-protected", true, false, false}, Case{"reader-protected lease", true, true, true}}) {
        SCOPED_TRACE(c.label);
        // New items for each row, so a record left by one case cannot satisfy the count of the
        // next.
        auto items = std::make_shared<MemoryKeychainItems>();
        ScopedKeychainValue keychain(items);
        RouteFixture fixture({.withLease = c.lease, .path = path});
        fixture.identifier = identifier;
        fixture.fake().identifier.setDefaultValue(identifier);
        fixture.attempt.routeReadOnly = true;
        fixture.attempt.effectiveReadOnly = true;
        // The first row has no lease to put the flag on.
        if (fixture.attempt.lease) fixture.attempt.lease->readerProtected = c.readerProtected;

        auto outcome = fixture.run();
        const std::string service(handover::kReaderFileSourceService);
        if (!c.mounts) {
            EXPECT_EQ(routeErrorText(outcome.error), PlatformError::posix(EACCES).description());
            // The refusal comes before registration, the mount call and the keychain write. A
            // lease the attempt did hold is still released, exactly once.
            EXPECT_EQ(fixture.fake().count("register"), 0u);
            EXPECT_EQ(fixture.fake().count("mountPathResource"), 0u);
            EXPECT_EQ(items->count(service), 0);
            EXPECT_EQ(fixture.fake().count("guardRelease"), c.lease ? 1u : 0u);
            fixture.expectAttemptEnded();
            continue;
        }
        ASSERT_TRUE(outcome.volume) << routeErrorText(outcome.error);
        EXPECT_TRUE(outcome.volume->readOnly);
        EXPECT_EQ(items->accounts(service), std::vector<std::string>{identifier.text()});
        // No mark is read or written in this edition.
        EXPECT_EQ(fixture.fake().count("busiedName"), 0u);
        EXPECT_EQ(fixture.fake().count("setBusiedName"), 0u);
        fixture.expectAttemptEnded();
    }
}

// Each attempt's host claims the file record as it starts: another attempt
// finds it written again.
TEST(LocalMountReaderGate, EveryAttemptFindsTheReaderFileSource) {
    testing::VolumeTestFolder folder;
    const std::string path = folder.path() + "/Retried.tvc";
    {
        std::ofstream file(path, std::ios::binary);
        for (int i = 0; i < 8192; ++i) file.put(static_cast<char>(i * 5));
    }
    const Uuid identifier =
        std::async(std::launch::async, [&] { return StorageFileFingerprint(path).identifier(); }).get();
    auto items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue keychain(items);
    RouteFixture fixture({.path = path});
    fixture.identifier = identifier;
    fixture.fake().identifier.setDefaultValue(identifier);
    fixture.attempt.routeReadOnly = true;
    fixture.attempt.effectiveReadOnly = true;
    fixture.attempt.lease->readerProtected = true;

    const std::string service(handover::kReaderFileSourceService);
    std::vector<int> recordsSeen;
    // Plays a host that takes the record and then times out. It never returns, but the return type
    // has to be spelled out to fit the fake's signature.
    auto claimAndTimeOut = [&](StorageURL, bool, std::vector<std::string>) -> StorageURL {
        recordsSeen.push_back(items->count(service));
        items->remove(service, identifier.text());
        throw PlatformError::posix(ETIMEDOUT);
    };
    // Two timeouts, then success, so the route has to try three times within one `run()`.
    fixture.fake().mountPathResource.push(claimAndTimeOut);
    fixture.fake().mountPathResource.push(claimAndTimeOut);
    fixture.fake().mountPathResource.push([&](StorageURL, bool, std::vector<std::string>) {
        recordsSeen.push_back(items->count(service));
        return StorageURL::fileURL("/media/u/Retried");
    });

    auto outcome = fixture.run();
    ASSERT_TRUE(outcome.volume) << routeErrorText(outcome.error);
    // One record at each try shows that the route writes it again. Were it written only once, the
    // first claim would remove it and the list would read 1, 0, 0.
    EXPECT_EQ(recordsSeen, (std::vector<int>{1, 1, 1}));
    fixture.expectAttemptEnded();
}

}  // namespace
}  // namespace tessarine
