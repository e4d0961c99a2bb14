/*
 * Checks how a creation's progress reports and cancellation work together, and how preparing a
 * header restore is refused. The control is passed to C-style callbacks as a plain pointer; it
 * turns counts into fractions for a handler and answers whether to stop. Once publication begins,
 * cancelling has no effect.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "engine/session/storage_creation_control.h"
#include "engine/session/tvc_header_restore_plan.h"
#include "tests/engine/interface/support/container_fixture.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

struct ReportCase {
    std::vector<std::pair<int32_t, int32_t>> reports;
    bool cancelFirst;
    std::vector<double> handed;
    bool lastAnswer;
};

// A repeated fraction is handed on once, so 1/4, 1/4, 2/4 gives 0.25 and 0.5. Totals of zero or
// below are skipped, and fractions are held between 0 and 1: 15/10 gives 1.0 and -5/10 gives 0.0.
// After a cancel nothing is handed on and the callback answers 1.
TEST(StorageCreationControl, ReportTable) {
    const ReportCase cases[] = {
        {{{1, 4}, {1, 4}, {2, 4}}, false, {0.25, 0.5}, false},
        {{{0, 10}}, false, {0.0}, false},
        {{{1, 0}, {1, -3}}, false, {}, false},
        {{{15, 10}}, false, {1.0}, false},
        {{{-5, 10}}, false, {0.0}, false},
        {{{1, 4}, {2, 4}}, true, {}, true},
    };
    for (const auto& c : cases) {
        std::vector<double> handed;
        StorageCreationControl control([&](double fraction) { handed.push_back(fraction); });
        if (c.cancelFirst) control.cancel();
        bool answer = false;
        for (auto [completed, total] : c.reports)
            answer = StorageCreationControl::progressCallback(&control, nullptr, completed, total) == 1;
        EXPECT_EQ(handed, c.handed);
        EXPECT_EQ(answer, c.lastAnswer);
        EXPECT_EQ(StorageCreationControl::cancellationCallback(&control), c.cancelFirst ? 1 : 0);
    }
    EXPECT_EQ(StorageCreationControl::progressCallback(nullptr, nullptr, 1, 2), 0);
    EXPECT_EQ(StorageCreationControl::cancellationCallback(nullptr), 0);
}

TEST(StorageCreationControl, HandlerMayCancelAndPublicationEndsCancelling) {
    // The handler needs the control that is being constructed with it, so it goes through a
    // pointer set before the first report.
    StorageCreationControl* self = nullptr;
    StorageCreationControl control([&](double) { self->cancel(); });
    self = &control;
    // The handler cancels during this very report, and the report already answers true, so
    // cancellation is looked up after the handler has run.
    EXPECT_TRUE(control.report(1, 2));
    EXPECT_THROW(control.beginPublication(), CancellationError);

    StorageCreationControl publishing([](double) {});
    publishing.beginPublication();
    publishing.cancel();
    EXPECT_FALSE(publishing.isCancelled());
    EXPECT_THROW(publishing.beginPublication(), CancellationError);
}

TEST(HeaderRestorePlan, LocalReaderAnswersReadOnlyAndMainThreadDeadlock) {
    interface_test::FixtureContainer container("pw", false, false);
    interface_test::Descriptor fd(container.path()), backup(container.backupPath());
    const uint8_t pw[] = {'p', 'w'};
    try {
        TVCHeaderRestorePlan plan(fd.get(), backup.get(), std::span<const uint8_t>(pw), {}, nullptr);
        FAIL() << "prepared";
    } catch (const TVCSectorFailure& failure) {
        EXPECT_EQ(failure.domain, 1);
        EXPECT_EQ(failure.code, EROFS);
    }
    // The same call now gives EDEADLK instead of EROFS, so the thread is checked before the
    // edition.
    testing::ScopedMainThread mainThread;
    try {
        TVCHeaderRestorePlan plan(fd.get(), backup.get(), std::span<const uint8_t>(pw), {}, nullptr);
        FAIL() << "prepared";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), EDEADLK);
    }
}

}  // namespace
}  // namespace tessarine
