// The sector P0 diagnostic in the shipped localReader edition: refused
// before it looks at anything.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/volumes/native/route/sector_p0_probe.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "tests/app/volumes/native/route/fake_native_operations.h"
#include "tests/app/volumes/native/route/fake_sector_p0_services.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

// Each scripted service leaves a trace or fails in its own way, so a refusal that came too late
// would show up in one of the checks at the end.
TEST(SectorP0Reader, TheEditionRefusesTheRunFirst) {
    testing::FakeManager base;
    testing::FakeNativeOperations operations;
    std::vector<std::string> resolved;
    testing::FakeSectorP0Services::Scripts services;
    // Resolving would succeed here, so an empty list at the end proves that the run stopped before
    // it looked up the path.
    services.resolve = [&resolved](std::string path) {
        resolved.push_back(path);
        return StorageURL::fileURL(path);
    };
    // A run that got as far as the inspection would end with EIO and land in the "another error"
    // branch below.
    services.inspect = [](StorageURL, bool) -> StorageSourceAccess { throw PlatformError::posix(EIO); };
    services.operations = operations.operations();
    // A task cannot answer an exception_ptr itself: it is kept here.
    std::exception_ptr error;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            // The request itself is read-only and without block transport, so the refusal cannot
            // come from asking for a writable mount.
            QCoro::Task<std::string> running = runSectorP0Probe(
                *base.manager, SectorP0Request{"/var/tmp/TVM-TVC-P0-x/Probe.tvc", "secret", false, true},
                std::make_unique<testing::FakeSectorP0Services>(*base.manager, services));
            co_await std::move(running);
        } catch (...) {
            error = std::current_exception();
        }
    };
    QCoro::waitFor(body());
    // Stops the test here on a run that did not throw, since rethrowing a null exception_ptr is
    // undefined.
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const StorageBuildPolicyError& refusal) {
        EXPECT_EQ(refusal.kind(), StorageBuildPolicyError::Kind::readOnlyEdition);
    } catch (...) {
        ADD_FAILURE() << "another error";
    }
    EXPECT_TRUE(resolved.empty());
    EXPECT_TRUE(operations.calls.empty());
    EXPECT_TRUE(base.manager->mounting().empty());
}

}  // namespace
}  // namespace tessarine
