/*
 * Follows a failed eject from its raw failures to the user's choice. inspectBusyEject joins
 * failures with the processes found at their mount points, busyEjectReport turns the result into
 * text, and makeBusyEjectAlert carries that text as its details. confirmBusyEject asks the
 * question and maps the response to retry, cancel or force. The question tests also need a
 * manager, because its volume list tells whether a failed native session is still there: once they
 * have all gone, the answer is retry whatever the alert would have said.
 */
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <cerrno>

#include "app/ui/shell/busy_eject.h"
#include "app/ui/shell/eject_flow.h"
#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"
#include "tests/app/ui/shell/scripted_mounted_storage_processes.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/scripted_alert_presenter.h"

namespace tessarine {
namespace {

using testing::mountedVolume;

// The third field stays unset, and the report prints the name, the PID and the paths without it.
MountedStorageProcess holder(int32_t pid, const char* name, std::vector<std::string> paths) {
    return {pid, name, std::nullopt, std::move(paths)};
}

TEST(BusyEjectReport, TwoVolumesByteForByte) {
    const MountedVolume work = mountedVolume("Work", "/s/work.tvc", "/media/ada/Work");
    const MountedVolume archive = mountedVolume("Archive", "/s/archive.tva", "/media/ada/Archive");
    const std::vector<BusyEjectInspection> inspections = {
        {{work, "Resource busy"},
         {holder(4242, "editor", {"/media/ada/Work", "/media/ada/Work/Docs/a.txt"}),
          holder(77, "shell", {"/media/ada/Work/Docs"})}},
        {{archive, "Device or resource busy"}, {}},
    };
    // Paths are shortened against their own volume: /media/ada/Work becomes "/" and
    // /media/ada/Work/Docs/a.txt becomes "/Docs/a.txt". An empty line separates the volumes, no
    // newline follows the last one, and a volume without holders gets a sentence in place of the
    // process list.
    EXPECT_EQ(busyEjectReport(inspections).toStdString(),
              "Work — /media/ada/Work\n"
              "  editor (PID 4242)\n"
              "    /\n"
              "    /Docs/a.txt\n"
              "  shell (PID 77)\n"
              "    /Docs\n"
              "  System response: Resource busy\n"
              "\n"
              "Archive — /media/ada/Archive\n"
              "  Linux did not allow normal eject, but no applications with currently open files were detected.\n"
              "  System response: Device or resource busy");
    EXPECT_EQ(busyEjectReport({}).toStdString(), "");
    // A failure without a reason still makes its block, and its alert.
    const std::vector<BusyEjectInspection> silent = {{{work, ""}, {}}};
    // The label and its trailing space stay when the reason is empty, so a report with trimmed
    // lines would not match.
    EXPECT_EQ(busyEjectReport(silent).toStdString(),
              "Work — /media/ada/Work\n"
              "  Linux did not allow normal eject, but no applications with currently open files were detected.\n"
              "  System response: ");
    EXPECT_EQ(makeBusyEjectAlert(silent, false).buttons.size(), 3u);
}

// Paths are cleaned and then compared by whole components. /media/ada//Work/./Docs/../b.txt under
// /media/ada/Work/ is shown as /b.txt, but /media/ada/Work2/a.txt merely shares its first letters
// with /media/ada/Work and stays whole. A mount point of "/" or an empty one also leaves the path
// as it is.
TEST(BusyEjectReport, DisplayedPathIsRelativeToTheMountPointOnlyInsideIt) {
    const struct {
        const char* path;
        const char* mountPoint;
        const char* shown;
    } rows[] = {
        {"/media/ada/Work/Docs/a.txt", "/media/ada/Work", "/Docs/a.txt"},
        {"/media/ada/Work", "/media/ada/Work", "/"},
        {"/media/ada/Work/", "/media/ada/Work", "/"},
        {"/media/ada//Work/./Docs/../b.txt", "/media/ada/Work/", "/b.txt"},
        {"/media/ada/Work2/a.txt", "/media/ada/Work", "/media/ada/Work2/a.txt"},
        {"/elsewhere/a.txt", "/media/ada/Work", "/elsewhere/a.txt"},
        {"/media/ada/Work/a.txt", "/", "/media/ada/Work/a.txt"},
        {"/media/ada/Work/a.txt", "", "/media/ada/Work/a.txt"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(busyEjectDisplayedPath(row.path, row.mountPoint), row.shown)
            << row.path << " under " << row.mountPoint;
    }
}

// The number of inspections picks the singular or plural message, while quitting changes the
// titles of the cancel and force buttons and nothing else in the alert.
TEST(BusyEjectAlert, MessageAndButtonsFollowTheCountAndQuitting) {
    const MountedVolume a = mountedVolume("A", "/s/a.tvc", "/media/ada/A");
    const MountedVolume b = mountedVolume("B", "/s/b.tvc", "/media/ada/B");
    const std::vector<BusyEjectInspection> one = {{{a, "busy"}, {}}};
    const std::vector<BusyEjectInspection> two = {{{a, "busy"}, {}}, {{b, "busy"}, {}}};
    const struct {
        const char* name;
        // A reference to one of the vectors above, which therefore have to be declared before the
        // table and live as long as it.
        const std::vector<BusyEjectInspection>& inspections;
        bool quitting;
        const char* message;
        const char* cancel;
        const char* force;
    } rows[] = {
        {"one", one, false, "An encrypted volume could not be ejected", "Cancel Eject", "Force Eject"},
        {"two", two, false, "Some encrypted volumes could not be ejected", "Cancel Eject", "Force Eject"},
        {"quitting", one, true, "An encrypted volume could not be ejected", "Cancel Quit", "Force Eject and Quit"},
    };
    for (const auto& row : rows) {
        // The rows share their checks, so the trace names the row in which one of them failed.
        SCOPED_TRACE(row.name);
        const AlertContent alert = makeBusyEjectAlert(row.inspections, row.quitting);
        EXPECT_EQ(alert.style, AlertContent::Style::warning);
        EXPECT_EQ(alert.message.toStdString(), row.message);
        EXPECT_EQ(alert.informativeText.toStdString(),
                  "Normal eject did not succeed. Close files in the affected storage, then retry. Force Eject may "
                  "interrupt open files and cause unsaved changes or storage corruption.");
        // The lines below dereference the accessory, so its absence has to end the test here.
        ASSERT_TRUE(alert.accessory);
        EXPECT_EQ(alert.accessory->kind, AlertAccessory::Kind::details);
        // Compared with the report function itself, since the exact wording is pinned by the
        // report tests above.
        EXPECT_EQ(alert.accessory->text, busyEjectReport(row.inspections));
        // The order is part of the contract: the first, second and third button responses are read
        // as retry, cancel and force, so moving a button would change what an answer does.
        const std::vector<AlertButton> buttons = {
            {"Retry Eject", true, false, false}, {row.cancel, false, true, false}, {row.force, false, false, true}};
        EXPECT_EQ(alert.buttons, buttons);
    }
}

TEST(BusyEjectAlert, InspectionListsEachFailedMountPointInOrder) {
    const MountedVolume a = mountedVolume("A", "/s/a.tvc", "/media/ada/A");
    const MountedVolume b = mountedVolume("B", "/s/b.tvc", "/media/ada/B");
    testing::ScriptedMountedStorageProcesses lister;
    // Holders are scripted for B alone. A must still be asked about and keep its place with an
    // empty process list.
    lister.holders["/media/ada/B"] = {holder(9, "cat", {"/media/ada/B/x"})};
    const std::vector<BusyEjectInspection> inspections = inspectBusyEject({{a, "one"}, {b, "two"}}, lister);
    EXPECT_EQ(lister.asked, (std::vector<std::string>{"/media/ada/A", "/media/ada/B"}));
    EXPECT_EQ(inspections, (std::vector<BusyEjectInspection>{{{a, "one"}, {}},
                                                             {{b, "two"}, {holder(9, "cat", {"/media/ada/B/x"})}}}));
    EXPECT_TRUE(inspectBusyEject({}, lister).empty());
}

// Failures count as resolved when there is at least one, all the failed volumes have a native
// session, and none of those sessions is in the manager's list any more.
TEST(BusyEjectQuestion, AnswersRetryWithoutAnAlertOnlyWhenEveryFailedNativeSessionWentAway) {
    testing::FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    MountedVolume gone1 = mountedVolume("N1", "/s/n1.tvc", "/media/ada/N1");
    gone1.nativeSessionID = randomUuid();
    MountedVolume gone2 = mountedVolume("N2", "/s/n2.tvc", "/media/ada/N2");
    gone2.nativeSessionID = randomUuid();
    MountedVolume still = mountedVolume("N3", "/s/n3.tvc", "/media/ada/N3");
    still.nativeSessionID = randomUuid();
    const MountedVolume plain = mountedVolume("P", "/s/p.tvc", "/media/ada/P");
    // Of the four volumes this is the one the manager knows. The two gone sessions are therefore
    // missing from it, and so is the plain volume, which still counts as unresolved because it has
    // no session to look for.
    manager.appendVolume(still);

    const struct {
        const char* name;
        std::vector<VolumeEjectFailure> failures;
        bool resolved;
    } rows[] = {
        {"every native session gone", {{gone1, "busy"}, {gone2, "busy"}}, true},
        {"one session still mounted", {{gone1, "busy"}, {still, "busy"}}, false},
        {"a volume without a session, even unmounted", {{gone1, "busy"}, {plain, "busy"}}, false},
        {"nothing failed", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ejectFailuresResolved(row.failures, manager), row.resolved);
        // An empty list is checked against the predicate alone, and no question is asked about it.
        if (row.failures.empty()) continue;
        testing::ScriptedAlertPresenter presenter;
        // The scripted answer is Cancel, so a retry in the resolved row can come only from the
        // check made without an alert.
        presenter.responses = {kAlertSecondButtonResponse};
        const BusyEjectChoice choice = QCoro::waitFor(
            confirmBusyEject(row.failures, false, manager,
                             {presenter, std::make_shared<testing::ScriptedMountedStorageProcesses>(), {}}));
        EXPECT_EQ(choice, row.resolved ? BusyEjectChoice::retry : BusyEjectChoice::cancel);
        EXPECT_EQ(presenter.shown.size(), row.resolved ? 0u : 1u);
    }
}

// Each row asks twice with the same response: first with the session present, when the response
// decides, then with the session removed during the alert, when the answer must be retry even for
// Cancel or Force.
TEST(BusyEjectQuestion, MapsTheResponseAndLetsAResolvedConditionWin) {
    testing::FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    MountedVolume native = mountedVolume("N", "/s/n.tvc", "/media/ada/N");
    native.nativeSessionID = randomUuid();
    const struct {
        const char* name;
        int response;
        BusyEjectChoice choice;
    } rows[] = {
        {"Retry Eject", kAlertFirstButtonResponse, BusyEjectChoice::retry},
        {"Cancel Eject", kAlertSecondButtonResponse, BusyEjectChoice::cancel},
        {"Force Eject", kAlertThirdButtonResponse, BusyEjectChoice::force},
        {"aborted", kAlertAbortResponse, BusyEjectChoice::cancel},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Needed in every round, because the second question of the previous round removed the
        // volume. Without it the failure would count as resolved and no alert would appear.
        manager.appendVolume(native);
        testing::ScriptedAlertPresenter presenter;
        presenter.responses = {row.response};
        EXPECT_EQ(QCoro::waitFor(
                      confirmBusyEject({{native, "busy"}}, false, manager,
                                       {presenter, std::make_shared<testing::ScriptedMountedStorageProcesses>(), {}})),
                  row.choice);
        // The session goes while the alert is up: the alert closes and the answer is retry.
        presenter.responses = {row.response};
        // Runs while the alert is up, so the session is still present when the question starts and
        // the early check cannot answer it.
        presenter.whileShown = [&] { manager.removeVolume(native); };
        EXPECT_EQ(QCoro::waitFor(
                      confirmBusyEject({{native, "busy"}}, false, manager,
                                       {presenter, std::make_shared<testing::ScriptedMountedStorageProcesses>(), {}})),
                  BusyEjectChoice::retry);
        // One alert for each of the two questions shows that the second retry was decided during
        // the alert and not before it.
        EXPECT_EQ(presenter.shown.size(), 2u);
    }
    // A stopped task aborts the alert: cancel.
    manager.appendVolume(native);
    testing::ScriptedAlertPresenter presenter;
    // The scripted answer is Retry, so the expected cancel proves that the stop outranks the
    // response.
    presenter.responses = {kAlertFirstButtonResponse};
    std::stop_source stop;
    presenter.whileShown = [&] { stop.request_stop(); };
    // The token travels as the last service. The calls above pass an empty one, which can never be
    // stopped.
    EXPECT_EQ(QCoro::waitFor(confirmBusyEject(
                  {{native, "busy"}}, false, manager,
                  {presenter, std::make_shared<testing::ScriptedMountedStorageProcesses>(), stop.get_token()})),
              BusyEjectChoice::cancel);
}

}  // namespace
}  // namespace tessarine
