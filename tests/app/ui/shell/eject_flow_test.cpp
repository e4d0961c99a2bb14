/*
 * Runs the eject flow from the first unmount to the last alert, steered by two scripts: the errors
 * queued in the fake system and the responses queued in the presenter. A busy volume leads to the
 * question, whose answer repeats the attempt, ends the flow or forces the unmount, and a forced
 * unmount that fails leads to a list of failures. The volumes left in the manager and the number
 * of alerts show which way a flow went, so both scripts have to match the attempts a test expects.
 */
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <cerrno>

#include "app/ui/shell/eject_flow.h"
#include "base/errors/platform_error.h"
#include "tests/app/ui/shell/scripted_mounted_storage_processes.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/scripted_alert_presenter.h"

namespace tessarine {
namespace {

using testing::mountedVolume;

// A manager with volumes A and B mounted over the fake system, whose unmount
// answers "busy" as often as asked.
struct EjectFlowFixture {
    EjectFlowFixture() {
        // A goes in before B, which sets the manager's order that the failure list follows later.
        for (const MountedVolume& volume : {a, b}) manager().appendVolume(volume);
    }
    VolumeManager& manager() { return *fixture.manager; }
    void busy(int times) {
        // One queued error fails one unmount. With the queue empty, unmounts succeed, which the
        // test without busy volumes relies on.
        for (int time = 0; time < times; ++time) fixture.fake.unmountAndEject.pushError(PlatformError::posix(EBUSY));
    }
    // The process lister is new and empty on each call, while the presenter is shared, so its
    // alerts add up across the flows of a test.
    EjectFlowServices services() {
        return {presenter, std::make_shared<testing::ScriptedMountedStorageProcesses>(), {}};
    }
    size_t unmounts() const { return fixture.fake.count("unmountAndEject"); }

    testing::FakeManager fixture;
    testing::ScriptedAlertPresenter presenter;
    MountedVolume a = mountedVolume("A", "/s/a.tvc", "/media/ada/A");
    MountedVolume b = mountedVolume("B", "/s/b.tvc", "/media/ada/B");
};

TEST(EjectFlow, NothingBusyEjectsWithoutAnAlert) {
    EjectFlowFixture flow;
    QCoro::waitFor(ejectAllMounted(flow.manager(), flow.services()));
    EXPECT_TRUE(flow.manager().volumes().empty());
    EXPECT_TRUE(flow.presenter.shown.empty());
    EXPECT_EQ(flow.unmounts(), 2u);
}

TEST(EjectFlow, RetryingWhileStillBusyBringsTheAlertBackEachTime) {
    EjectFlowFixture flow;
    // A stays busy for the first attempt and two retries.
    flow.busy(3);
    flow.presenter.responses = {kAlertFirstButtonResponse, kAlertFirstButtonResponse, kAlertFirstButtonResponse};
    const EjectOutcome outcome =
        QCoro::waitFor(ejectWithBusyHandling({flow.a}, flow.manager(), false, flow.services()));
    // A default outcome means that the flow was not cancelled and left no failures.
    EXPECT_EQ(outcome, EjectOutcome{});
    ASSERT_EQ(flow.presenter.shown.size(), 3u);
    for (const AlertContent& alert : flow.presenter.shown) {
        EXPECT_EQ(alert.message.toStdString(), "An encrypted volume could not be ejected");
        EXPECT_NE(alert.accessory->text.indexOf(QStringLiteral("A — /media/ada/A")), -1);
    }
    EXPECT_EQ(flow.manager().volumes(), std::vector<MountedVolume>{flow.b});
    // Three attempts fail, each followed by an alert answered with Retry, and the fourth succeeds.
    EXPECT_EQ(flow.unmounts(), 4u);
}

TEST(EjectFlow, CancelEndsTheFlowWithoutTheFailuresAlert) {
    EjectFlowFixture flow;
    // One error for A and one for B fall in the same attempt, so a single alert covers both in the
    // plural.
    flow.busy(2);
    flow.presenter.responses = {kAlertSecondButtonResponse};
    QCoro::waitFor(ejectAllMounted(flow.manager(), flow.services()));
    ASSERT_EQ(flow.presenter.shown.size(), 1u) << "the busy-eject alert only";
    EXPECT_EQ(flow.presenter.shown[0].message.toStdString(), "Some encrypted volumes could not be ejected");
    EXPECT_EQ(flow.manager().volumes(), (std::vector<MountedVolume>{flow.a, flow.b}));

    // Without an answer (the alert aborted) the flow cancels too.
    flow.busy(1);
    const EjectOutcome outcome = QCoro::waitFor(ejectWithBusyHandling({flow.a}, flow.manager(), true, flow.services()));
    EXPECT_EQ(outcome.kind, EjectOutcome::Kind::cancelled);
    // The third argument was true, and the alert shows it by naming its second button after
    // quitting.
    EXPECT_EQ(flow.presenter.shown.back().buttons.at(1).title.toStdString(), "Cancel Quit");
}

TEST(EjectFlow, AForcedEjectThatLeavesTwoFailuresListsThemInTheManagersOrder) {
    EjectFlowFixture flow;
    flow.busy(4);
    // The forced unmount fails for both.
    flow.fixture.fake.unmountVolumeAndFolder.pushValue(UnmountFailure{"umount: /media/ada/A: target is busy"});
    flow.fixture.fake.unmountVolumeAndFolder.pushValue(UnmountFailure{"umount: /media/ada/B: target is busy"});
    // The first response forces the eject and the second answers the OK button of the failure
    // list.
    flow.presenter.responses = {kAlertThirdButtonResponse, kAlertFirstButtonResponse};
    QCoro::waitFor(ejectAllMounted(flow.manager(), flow.services()));
    ASSERT_EQ(flow.presenter.shown.size(), 2u);
    const AlertContent& failures = flow.presenter.shown[1];
    EXPECT_EQ(failures.message.toStdString(), "Some volumes could not be ejected");
    // Each reason is the manager's answer as it stands.
    EXPECT_EQ(failures.informativeText.toStdString(),
              "• A: “A” could not be ejected. umount: /media/ada/A: target is busy\n"
              "• B: “B” could not be ejected. umount: /media/ada/B: target is busy");
    EXPECT_EQ(failures.buttons, (std::vector<AlertButton>{{"OK", true, false, false}}));
    EXPECT_EQ(flow.manager().volumes().size(), 2u);

    // A forced eject that succeeds ends the flow quietly.
    flow.busy(1);
    // An empty optional is the answer of a forced unmount without a failure.
    flow.fixture.fake.unmountVolumeAndFolder.pushValue(std::optional<UnmountFailure>());
    flow.presenter.responses = {kAlertThirdButtonResponse};
    QCoro::waitFor(ejectVolume(flow.a, flow.manager(), flow.services()));
    // Two alerts from the first flow and one busy question make three, and a failure list would
    // have been a fourth.
    EXPECT_EQ(flow.presenter.shown.size(), 3u);
    EXPECT_EQ(flow.manager().volumes(), std::vector<MountedVolume>{flow.b});
}

}  // namespace
}  // namespace tessarine
