/*
 * Turns a list of failed ejects into a question for the user and the answer into a choice.
 * confirmBusyEject drives it: it gathers the processes on a worker, builds the alert from them,
 * waits for the answer and maps the button to a choice. Before asking and again after the answer
 * it checks whether the failures have resolved themselves, and if so it answers retry. The text
 * functions take their input as arguments and keep no state.
 */
#include "app/ui/shell/busy_eject.h"

#include <QCoreApplication>
#include <QStringList>

#include "app/runtime/blocking_work.h"
#include "app/runtime/mount_texts.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/shell/eject_flow.h"
#include "app/ui/shell/shell_texts.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {
namespace {

QString busyText(const char* text) { return QCoreApplication::translate("BusyEject", text); }

QString fromUTF8(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// With mount point "/media/a", the path "/media/a/doc.txt" starts with the nine characters
// "/media/a/", and cutting the first eight leaves "/doc.txt". "/media/ab/x" does not match because
// of the added slash and is returned whole.
std::string busyEjectDisplayedPath(const std::string& path, const std::string& mountPoint) {
    const std::string p = normalizePath(path);
    const std::string m = normalizePath(mountPoint);
    // Has to come before the equality test, which would turn an empty path with an empty mount
    // point into "/".
    if (m.empty()) return p;
    if (p == m) return "/";
    if (m == "/") return p;
    if (p.compare(0, m.size() + 1, m + "/") != 0) return p;
    return p.substr(m.size());
}

// The volume's line comes first, then each process indented by two spaces with its open paths
// indented by four, and the system's reason last.
QString busyEjectInspectionText(const BusyEjectInspection& inspection) {
    const MountedVolume& volume = inspection.failure.volume;
    QStringList lines;
    lines << fromUTF8(volume.name) + QStringLiteral(" \u2014 ") + fromUTF8(volume.mountPoint);
    for (const MountedStorageProcess& process : inspection.processes) {
        lines << QStringLiteral("  %1 (PID %2)").arg(fromUTF8(process.name)).arg(process.pid);
        for (const std::string& path : process.openPaths) {
            lines << QStringLiteral("    ") + fromUTF8(busyEjectDisplayedPath(path, volume.mountPoint));
        }
    }
    // Says so outright when no process was found, so the block does not look cut short.
    if (inspection.processes.empty()) {
        lines << QStringLiteral("  ") + busyText(kNoOpenFilesDetectedText);
    }
    lines << QStringLiteral("  ") + busyText("System response: %1").arg(fromUTF8(inspection.failure.reason));
    return lines.join(QLatin1Char('\n'));
}

QString busyEjectReport(const std::vector<BusyEjectInspection>& inspections) {
    QStringList blocks;
    for (const BusyEjectInspection& inspection : inspections) blocks << busyEjectInspectionText(inspection);
    return blocks.join(QStringLiteral("\n\n"));
}

QString busyEjectCancelTitle(bool quitting) { return quitting ? busyText("Cancel Quit") : busyText("Cancel Eject"); }

QString busyEjectForceTitle(bool quitting) {
    return quitting ? busyText("Force Eject and Quit") : busyText("Force Eject");
}

std::vector<BusyEjectInspection> inspectBusyEject(const std::vector<VolumeEjectFailure>& failures,
                                                  const MountedStorageProcesses& processes) {
    std::vector<BusyEjectInspection> inspections;
    inspections.reserve(failures.size());
    for (const VolumeEjectFailure& failure : failures) {
        // A failure without processes still gets an entry, so the report names every failed
        // volume.
        inspections.push_back({failure, processes.list(failure.volume.mountPoint)});
    }
    return inspections;
}

AlertContent makeBusyEjectAlert(const std::vector<BusyEjectInspection>& inspections, bool quitting) {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = inspections.size() == 1 ? busyText("An encrypted volume could not be ejected")
                                            : busyText("Some encrypted volumes could not be ejected");
    alert.informativeText = busyText(
        "Normal eject did not succeed. Close files in the affected storage, then retry. Force Eject may interrupt "
        "open files and cause unsaved changes or storage corruption.");
    alert.accessory = AlertAccessory{AlertAccessory::Kind::details, busyEjectReport(inspections)};
    // The order is part of the contract with confirmBusyEject, which reads the first button as
    // retry and the third as force. Moving a button changes what a click does.
    alert.buttons = {
        {busyText("Retry Eject"), true, false, false},
        {busyEjectCancelTitle(quitting), false, true, false},
        {busyEjectForceTitle(quitting), false, false, true},
    };
    return alert;
}

// The failures are taken by value so that they live in the coroutine's frame across both waits,
// where the alert's check refers to them. The manager is a reference and must outlive the task.
QCoro::Task<BusyEjectChoice> confirmBusyEject(std::vector<VolumeEjectFailure> failures, bool quitting,
                                              VolumeManager& manager, EjectFlowServices services) {
    if (ejectFailuresResolved(failures, manager)) co_return BusyEjectChoice::retry;
    // The worker gets its own copy of the failures and a share in the process listing, and it does
    // not touch the manager.
    QCoro::Task<std::vector<BusyEjectInspection>> inspecting =
        runBlockingWork(WorkPriority::userInitiated,
                        [failures, processes = services.processes] { return inspectBusyEject(failures, *processes); });
    const std::vector<BusyEjectInspection> inspections = co_await std::move(inspecting);

    QCoro::Task<int> asking =
        services.presenter.runModalSession(makeBusyEjectAlert(inspections, quitting), services.stop,
                                           [&failures, &manager] { return ejectFailuresResolved(failures, manager); });
    const int response = co_await std::move(asking);
    // Checked before the button is read, because the volumes may have gone while the alert was
    // open. Even a click on the force button then yields retry, as nothing is left to force.
    if (ejectFailuresResolved(failures, manager)) co_return BusyEjectChoice::retry;
    if (response == kAlertFirstButtonResponse) co_return BusyEjectChoice::retry;
    if (response == kAlertThirdButtonResponse) co_return BusyEjectChoice::force;
    // Any other response, an aborted alert included, ends as cancel, so force needs an explicit
    // click.
    co_return BusyEjectChoice::cancel;
}

}  // namespace tessarine
