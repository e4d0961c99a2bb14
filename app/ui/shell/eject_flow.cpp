/*
 * Ejects volumes without force first, then loops over what failed: the user is asked, and the
 * answer leads to another plain try, a forced one or a stop. ejectAllMounted and ejectVolume run
 * that loop and show one alert when a forced eject leaves something behind. Code that awaits
 * ejectWithBusyHandling itself gets the outcome and has to show those failures on its own. The
 * manager is held by reference across every suspension, so it must outlive the task.
 */
#include "app/ui/shell/eject_flow.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>

#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/shell/busy_eject.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {
namespace {

std::vector<MountedVolume> failedVolumes(const std::vector<VolumeEjectFailure>& failures) {
    std::vector<MountedVolume> volumes;
    volumes.reserve(failures.size());
    for (const VolumeEjectFailure& failure : failures) volumes.push_back(failure.volume);
    return volumes;
}

QCoro::Task<std::vector<VolumeEjectFailure>> ejectThrough(VolumeManager& manager, std::vector<MountedVolume> volumes,
                                                          bool force) {
    QCoro::Task<std::vector<VolumeEjectFailure>> ejecting = manager.ejectAll(std::move(volumes), force);
    co_return co_await std::move(ejecting);
}

QCoro::Task<> ejectAndReport(std::vector<MountedVolume> volumes, VolumeManager& manager, EjectFlowServices services) {
    QCoro::Task<EjectOutcome> ejecting = ejectWithBusyHandling(std::move(volumes), manager, false, services);
    const EjectOutcome outcome = co_await std::move(ejecting);
    // A cancelled flow stays silent, since the user has just answered the question.
    if (outcome.kind == EjectOutcome::Kind::failures) showEjectFailuresAlert(outcome.failures, services.presenter);
}

}  // namespace

QCoro::Task<EjectOutcome> ejectWithBusyHandling(std::vector<MountedVolume> volumes, VolumeManager& manager,
                                                bool quitting, EjectFlowServices services) {
    QCoro::Task<std::vector<VolumeEjectFailure>> first = ejectThrough(manager, std::move(volumes), false);
    std::vector<VolumeEjectFailure> failures = co_await std::move(first);
    // Each round covers only what the last one left. If A, B and C are ejected and B and C fail,
    // the question and the next try are about B and C; if B then goes, the next question names C
    // alone.
    while (!failures.empty()) {
        QCoro::Task<BusyEjectChoice> asking = confirmBusyEject(failures, quitting, manager, services);
        const BusyEjectChoice choice = co_await std::move(asking);
        if (choice == BusyEjectChoice::cancel) co_return EjectOutcome{EjectOutcome::Kind::cancelled, {}};
        const bool force = choice == BusyEjectChoice::force;
        QCoro::Task<std::vector<VolumeEjectFailure>> again = ejectThrough(manager, failedVolumes(failures), force);
        failures = co_await std::move(again);
        // Only a forced try ends the loop with failures. A plain retry that fails goes round and
        // asks again, and an empty list leaves the loop as allEjected.
        if (force && !failures.empty()) co_return EjectOutcome{EjectOutcome::Kind::failures, std::move(failures)};
    }
    co_return EjectOutcome{};
}

QCoro::Task<> ejectAllMounted(VolumeManager& manager, EjectFlowServices services) {
    // The coroutine takes the list by value, so volumes that come or go while it runs do not
    // change what it works on.
    return ejectAndReport(manager.volumes(), manager, std::move(services));
}

QCoro::Task<> ejectVolume(MountedVolume volume, VolumeManager& manager, EjectFlowServices services) {
    return ejectAndReport({std::move(volume)}, manager, std::move(services));
}

AlertContent makeEjectFailuresAlert(const std::vector<VolumeEjectFailure>& failures) {
    QStringList lines;
    for (const VolumeEjectFailure& failure : failures) {
        lines << QStringLiteral("\u2022 ") + QString::fromStdString(failure.volume.name) + QStringLiteral(": ") +
                     QString::fromStdString(failure.reason);
    }
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = QCoreApplication::translate("EjectFlow", "Some volumes could not be ejected");
    alert.informativeText = lines.join(QLatin1Char('\n'));
    alert.buttons = {{QCoreApplication::translate("EjectFlow", "OK"), true, false, false}};
    return alert;
}

void showEjectFailuresAlert(const std::vector<VolumeEjectFailure>& failures, AlertPresenter& presenter) {
    presenter.runModal(makeEjectFailuresAlert(failures));
}

bool ejectFailuresResolved(const std::vector<VolumeEjectFailure>& failures, const std::vector<MountedVolume>& volumes) {
    // With no failures there is no condition that could have resolved.
    if (failures.empty()) return false;
    for (const VolumeEjectFailure& failure : failures) {
        const std::optional<Uuid>& session = failure.volume.nativeSessionID;
        // Without a session ID there is nothing to look up, so one such volume makes the whole
        // answer false.
        if (!session) return false;
        // With failed sessions S1 and S2 and only S2 still in the list, S1 passes, S2 is found and
        // the answer is false; once S2 is gone too it is true. A mounted volume without an ID
        // never matches, because an empty optional differs from a set one.
        const bool stillMounted = std::any_of(volumes.begin(), volumes.end(), [&session](const MountedVolume& v) {
            return v.nativeSessionID == session;
        });
        if (stillMounted) return false;
    }
    return true;
}

bool ejectFailuresResolved(const std::vector<VolumeEjectFailure>& failures, const VolumeManager& manager) {
    return ejectFailuresResolved(failures, manager.volumes());
}

}  // namespace tessarine
