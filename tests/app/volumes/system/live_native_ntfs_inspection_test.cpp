// The live NTFS inspection a failed native open asks for, on a container
// holding a damaged NTFS volume made by mkntfs: the open's stop reaches the
// running inspection, which ends cancelled and leaves no descriptor open.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "app/volumes/system/live_native_route_port.h"
#include "base/errors/cancellation_error.h"
#include "tests/app/volumes/native/ntfs_inspection_container.h"

namespace tessarine::testing {
namespace {

struct LiveInspectionOutcome {
    std::optional<NTFSOpenFailure> failure;
    std::exception_ptr error;
};

// The live port's inspection, awaited on the main actor under `stop`.
LiveInspectionOutcome inspectLive(const NTFSInspectionContainer& container, std::stop_token stop) {
    LiveNativeRoutePort port(false, std::make_shared<UnboundMachineFacts>());
    LiveInspectionOutcome outcome;
    auto inspecting = [&]() -> QCoro::Task<void> {
        try {
            QCoro::Task<std::optional<NTFSOpenFailure>> task = port.nativeNTFSInspection(
                container.url(), container.vetted(), kInspectionPassword, {}, {}, std::nullopt, stop);
            std::optional<NTFSOpenFailure> found = co_await std::move(task);
            if (found) outcome.failure.emplace(*found);
        } catch (...) {
            outcome.error = std::current_exception();
        }
    };
    QCoro::waitFor(inspecting());
    return outcome;
}

bool liveInspectionCancelled(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

bool holdsDescriptorOf(const std::filesystem::path& file) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored))
        if (std::filesystem::read_symlink(entry.path(), ignored) == file) return true;
    return false;
}

// Requests the stop from a thread of its own once the process holds a
// descriptor of the container: the inspection has opened it and is
// unlocking or inspecting it.
class StopOnceOpened {
public:
    StopOnceOpened(std::filesystem::path container, std::stop_source stop)
        : watcher_([container = std::move(container), stop](std::stop_token done) mutable {
              while (!done.stop_requested()) {
                  if (holdsDescriptorOf(container)) {
                      stop.request_stop();
                      return;
                  }
                  std::this_thread::yield();
              }
          }) {}

private:
    std::jthread watcher_;
};

TEST(LiveNativeNTFSInspection, TheOpensStopEndsItCancelledAndLeavesNoDescriptor) {
    TemporaryFolder folder;
    const NTFSInspectionContainer container(folder, true);
    const std::filesystem::path file = std::filesystem::canonical(container.url().path());

    // Not stopped it finds the damage; its pool and loops exist before the
    // descriptors are taken.
    const LiveInspectionOutcome unstopped = inspectLive(container, {});
    ASSERT_FALSE(unstopped.error);
    ASSERT_TRUE(unstopped.failure);
    EXPECT_EQ(unstopped.failure->reason, NTFSOpenFailure::Reason::mftIntegrity);
    const std::set<std::string> before = inspectionDescriptors();

    std::stop_source early;
    early.request_stop();
    const LiveInspectionOutcome stoppedFirst = inspectLive(container, early.get_token());
    EXPECT_TRUE(liveInspectionCancelled(stoppedFirst.error));
    EXPECT_FALSE(stoppedFirst.failure);
    EXPECT_EQ(inspectionDescriptors(), before);

    // A stop that comes after the inspection's last look finds the damage
    // reported; one of a few runs is stopped while it works, and ends cancelled.
    bool cancelled = false;
    for (int run = 0; run < 8 && !cancelled; ++run) {
        std::stop_source stop;
        const LiveInspectionOutcome outcome = [&] {
            const StopOnceOpened stopper(file, stop);
            return inspectLive(container, stop.get_token());
        }();
        cancelled = liveInspectionCancelled(outcome.error);
        if (!cancelled) {
            EXPECT_TRUE(outcome.failure && !outcome.error);
        }
        EXPECT_EQ(inspectionDescriptors(), before);
    }
    EXPECT_TRUE(cancelled) << "no stop reached a running inspection";
}

}  // namespace
}  // namespace tessarine::testing
