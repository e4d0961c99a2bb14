/*
 * Drives local mount attempts into failures and checks that each leaves nothing behind and never
 * reaches a busy mark. Every row arranges a manager with fakes and a request, and one runner makes
 * the attempt and compares the error label. The rows are split in two tests at the reservation, so
 * their order in the table matters. A last test calls the mark operations directly.
 */
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "app/volumes/smb_write_policy.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "tests/app/volumes/local_mount_test_support.h"

namespace tessarine {
namespace {

using testing::attemptLocalMount;
using testing::errorLabel;
using testing::FakeManager;
using testing::localMountRequest;

// The fake's members that count as mark work. `markOperations` sees only names in this list, so a
// new mark member has to be added here or its calls go unnoticed.
const std::vector<std::string> kMarkMembers = {"computerName",        "busiedName",    "setBusiedName",
                                               "normalizeBusyMark",   "claimBusyTVC",  "clearOwnedBusyMark",
                                               "authenticateBusyTVC", "resolveBusyTVC"};

size_t markOperations(const testing::FakeSystem& fake) {
    size_t n = 0;
    for (const std::string& member : kMarkMembers) n += fake.count(member);
    return n;
}

// `arrange` runs after the runner has set its defaults and may override them or replace the
// request; `expected` is the label of the error the attempt must end with.
struct GateRow {
    const char* what;
    std::function<void(FakeManager&, LocalMountRequest&)> arrange;
    std::string expected;
};

// Failures of the road in this edition; rows from `kFirstGateAfterReservation`
// on leave through the exit procedure.
std::vector<GateRow> gateRows() {
    const std::string readOnlyEdition =
        errorLabel(StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition));
    // Static because the row's lambda uses it after `gateRows` has returned; an ordinary local
    // would be gone by then.
    static const MountedVolume writable = testing::mountedVolume("w", "/n/w.tvc", "/mp/w");
    return {
        {"native inventory uncertain",
         [](FakeManager& f, LocalMountRequest&) { f.manager->setNativeRecoveryInventoryValid(false); },
         readOnlyEdition},
        {"SMB source", [](FakeManager& f, LocalMountRequest&) { f.fake.isSMBSource.pushValue(true); },
         errorLabel(StorageBuildPolicyError(StorageBuildPolicyError::Kind::networkStorageUnavailable))},
        {"already mounted writable",
         [&](FakeManager& f, LocalMountRequest& r) {
             f.manager->appendVolume(writable);
             r = localMountRequest(writable.containerPath, true);
         },
         errorLabel(MountError::cannotOpen(
             "w", StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition).description()))},
        {"probe fails",
         [](FakeManager& f, LocalMountRequest&) {
             // The scripted lease lets the attempt pass the reservation, so that the probe is the
             // step that fails.
             f.fake.guardReserve.pushValue(testing::testLease());
             f.fake.probe.pushError(PlatformError::posix(EIO));
         },
         errorLabel(MountError::unreadable("x", PlatformError::posix(EIO).description()))},
        {"archive with a wrong password",
         [](FakeManager& f, LocalMountRequest&) {
             f.fake.probe.setDefaultValue(StorageSession::ProbeResult{0x10000});
             f.fake.verifyPassword.pushError(StorageError::invalidPassword());
         },
         errorLabel(MountError::invalidPassword("x"))},
    };
}

// Index of the "probe fails" row: rows 0 to 2 end before the reservation, rows 3 and 4 after it. A
// row inserted earlier moves this number, which the assertion in the runner catches.
constexpr size_t kFirstGateAfterReservation = 3;

// In the localReader edition every mount is read-only and no mark is read or
// written, whatever the request asks and wherever it fails.
void runGateRows(size_t begin, size_t end) {
    const std::vector<GateRow> rows = gateRows();
    ASSERT_EQ(rows[kFirstGateAfterReservation].what, std::string("probe fails"));
    // The end is cut to the table's size, so SIZE_MAX means "to the last row": from 3 this runs
    // rows 3 and 4.
    for (size_t index = begin; index < std::min(end, rows.size()); ++index) {
        const GateRow& row = rows[index];
        SCOPED_TRACE(row.what);
        FakeManager fixture;
        fixture.fake.sourceAccess.setDefault(testing::fakeSource);
        fixture.fake.probe.setDefaultValue(StorageSession::ProbeResult{0});
        fixture.fake.isSMBSource.setDefaultValue(false);
        LocalMountRequest request = localMountRequest("/n/x.tvc", false);
        row.arrange(fixture, request);
        // The counter is shared by the whole process, so it is compared with its value before the
        // attempt, not with zero.
        const int64_t countBefore = StorageOperationScope::activeStorageOperations;
        EXPECT_EQ(QCoro::waitFor(attemptLocalMount(*fixture.manager, request)), row.expected);
        EXPECT_EQ(StorageOperationScope::activeStorageOperations, countBefore);
        EXPECT_TRUE(fixture.manager->mounting().empty());
        EXPECT_TRUE(fixture.manager->localSourceClaims().empty());
        EXPECT_EQ(markOperations(fixture.fake), 0u);
        for (const testing::FakeCall& call : fixture.fake.calls()) {
            if (call.member == "sourceAccess") {
                // The request starts with `false`, yet the last argument recorded for source
                // access must be "true".
                EXPECT_EQ(call.arguments.back(), "true");
            }
        }
    }
}

TEST(LocalMountGate, FailuresBeforeTheReservationAreReadOnlyAndTouchNoMark) {
    runGateRows(0, kFirstGateAfterReservation);
}

TEST(LocalMountGate, FailuresAfterTheReservationAreReadOnlyAndTouchNoMark) {
    runGateRows(kFirstGateAfterReservation, SIZE_MAX);
}

TEST(LocalMountGate, MarkOperationsDoNothing) {
    // The mark operations themselves do nothing in this edition.
    FakeManager fixture;
    bool called = false;
    EXPECT_FALSE(QCoro::waitFor(
        fixture.manager->markSourceInUse("/n/x.tvc", "x", false, [&](const std::string&) { called = true; })));
    QCoro::waitFor(fixture.manager->clearInUseMark("/n/x.tvc", false, std::string("M:Owned")));
    EXPECT_FALSE(called);
    // Stricter than `markOperations`: no member of the fake may have been called at all.
    EXPECT_TRUE(fixture.fake.calls().empty());
}

}  // namespace
}  // namespace tessarine
