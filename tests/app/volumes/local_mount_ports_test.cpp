/*
 * Runs the local mount route with a few ports replaced by fakes that keep state, and compares what
 * is mounted, registered and leased afterwards. Each test walks a small table of cases and builds
 * new fakes and a new RouteFixture for every row, so nothing carries over. The fakes are declared
 * before the fixture, whose manager uses their ports, and are therefore destroyed after it.
 */
#include <gtest/gtest.h>

#include "engine/interface/errors/storage_error.h"
#include "tests/app/volumes/local_mount_route_fixture.h"

// The local mount as its ports see it: each test fakes the ports it looks at
// on their own and checks where they end up, never the order of calls to
// unrelated ports.

namespace tessarine {
namespace {

using testing::FakeCallLog;
using testing::FakeLeases;
using testing::FakeMountTable;
using testing::FakeVolumeRecordsPort;
using testing::kProtectionText;
using testing::kStoragePath;
using testing::mountError;
using testing::routeErrorText;
using testing::RouteFixture;

// Must be the same path that RouteFixture answers for mountPathResource, because the mount table
// is searched by this text.
constexpr const char* kMountPoint = "/media/u/Team Files";

// The container registrations the extension's reader would find.
struct FakeRegistrations {
    // Keeps the set equal to what is registered at the moment: a registration withdrawn later
    // leaves no trace in it, and registering an identifier twice gives one entry.
    FakeRegistrations() {
        fake.register_.setDefault(
            [this](Uuid identifier, std::string, std::string) { held.insert(identifier.text()); });
        fake.removeRegistration.setDefault([this](Uuid identifier) { held.erase(identifier.text()); });
    }
    // The handlers hold this object's address, so a copy would go on changing the set of the
    // original.
    FakeRegistrations(const FakeRegistrations&) = delete;
    FakeRegistrations& operator=(const FakeRegistrations&) = delete;

    // Declared ahead of the fake, which is constructed with a reference to it.
    FakeCallLog log;
    FakeVolumeRecordsPort fake{log};
    std::set<std::string> held;
};

TEST(LocalMountPorts, TheLeaseIsActivatedOnlyOnceTheMountIsInTheMountTable) {
    struct Case {
        std::string label;
        bool activationRefused;
        // Outcomes: mounted and listed, the lease the manager keeps, the lease the service holds.
        bool mounted;
        bool leaseKept;
        bool leaseActive;
    };
    const std::vector<Case> cases = {
        {"activated", false, true, true, true},
        {"activation refused: the mount goes again", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The leases look at the table to tell whether the mount is there when activation is asked
        // for, so both must be the pair given to this manager.
        FakeMountTable table(kMountPoint);
        FakeLeases leases(table);
        leases.refuseActivation = c.activationRefused;
        RouteFixture fixture({.ports = [&](VolumeManager::System& system) {
            system.host = table.host.hostPort();
            system.protection = leases.protection.protectionPort();
        }});

        auto outcome = fixture.run();
        EXPECT_EQ(outcome.volume.has_value(), c.mounted) << routeErrorText(outcome.error);
        if (c.activationRefused) {
            EXPECT_EQ(mountError(outcome.error), MountError::cannotOpen("Team Files", kProtectionText));
        }
        // One entry means one activation, and true means the mount was already in the table. This
        // holds for the refused row too, where the mount is taken out again afterwards.
        EXPECT_EQ(leases.activatedWhileMounted, std::vector<bool>{true});
        EXPECT_EQ(table.mounted.contains(kMountPoint), c.mounted);
        EXPECT_EQ(fixture.manager().volumes().size(), c.mounted ? 1u : 0u);
        EXPECT_EQ(fixture.manager().storageGuardLeases().size(), c.leaseKept ? 1u : 0u);
        EXPECT_EQ(leases.active.size(), c.leaseActive ? 1u : 0u);
        // Applies to success as well: a finished mount holds no reservation or running operation
        // either.
        fixture.expectAttemptEnded();
    }
}

TEST(LocalMountPorts, NothingIsRegisteredOrMountedAfterTheStorageFileRefusesThePassword) {
    struct Case {
        std::string label;
        bool refused;
    };
    // The row with the right password shows that these fakes do record a registration and a mount,
    // which gives the empty sets of the other row their meaning.
    for (const Case& c : std::vector<Case>{{"right password", false}, {"wrong password", true}}) {
        SCOPED_TRACE(c.label);
        FakeMountTable table(kMountPoint);
        FakeRegistrations registrations;
        RouteFixture fixture({.ports = [&](VolumeManager::System& system) {
            system.host = table.host.hostPort();
            system.records = registrations.fake.recordsPort();
        }});
        // Set after the fixture is built, so that it replaces the answer in force by then; the
        // swapped ports do not include the password check.
        if (c.refused)
            fixture.fake().verifyPassword.setDefault(
                [](std::string, std::string, bool) { throw StorageError::invalidPassword(); });

        auto outcome = fixture.run();
        if (c.refused) {
            EXPECT_EQ(mountError(outcome.error), MountError::invalidPassword("Team Files"));
            EXPECT_TRUE(registrations.held.empty());
            EXPECT_TRUE(table.mounted.empty());
            EXPECT_TRUE(fixture.manager().volumes().empty());
        } else {
            ASSERT_TRUE(outcome.volume) << routeErrorText(outcome.error);
            EXPECT_EQ(registrations.held, std::set<std::string>{fixture.identifier.text()});
            EXPECT_EQ(table.mounted, std::set<std::string>{kMountPoint});
        }
        fixture.expectAttemptEnded();
    }
}

}  // namespace
}  // namespace tessarine
