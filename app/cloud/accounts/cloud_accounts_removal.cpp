/*
 * Runs the removal of a cloud provider's account as a chain of coroutines, either as a disconnect
 * or as a log out. The user-facing entry points go through userAction, which makes an unforced
 * attempt, asks when volumes are busy and may repeat it with force; disconnectProvider and
 * logOutProvider call attempt directly. An exception at one step of an attempt keeps the later
 * steps from running, and steps already done are not rolled back.
 */
#include "app/cloud/accounts/cloud_accounts_removal.h"

#include <QCoreApplication>
#include <QLocale>
#include <QStringList>

#include "app/cloud/cloud_store_io.h"
#include "app/runtime/alert_presenter.h"
#include "app/volumes/mount_error.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {
namespace {

QString accountsText(const char* text) { return QCoreApplication::translate("CloudAccounts", text); }

// The length is passed on because a string_view need not end in a null character.
QString fromUTF8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

enum class Removal { disconnect, logOut };

QString actionTitle(Removal removal) {
    return removal == Removal::disconnect ? cloudDisconnectTitle() : cloudLogOutTitle();
}

// The provider leaves the removal set on every exit of the attempt.
struct RemovalMark {
    VolumeManager& manager;
    CloudProviderKind provider;
    ~RemovalMark() { manager.endCloudProviderRemoval(provider); }
};

// Disconnect only marks the provider, while log out removes its stored records. For Google the
// sign-out comes first, so if it throws, the records are still in place.
QCoro::Task<> changeStoredState(Removal removal, CloudProviderKind provider,
                                std::shared_ptr<CloudAccountRemovalServices> services) {
    if (removal == Removal::disconnect) {
        QCoro::Task<> marking = CloudStoreIO::markDisconnectedInBackground(provider);
        co_await std::move(marking);
        co_return;
    }
    if (provider == CloudProviderKind::googleDrive) {
        QCoro::Task<> signingOut = services->googleSignOut();
        co_await std::move(signingOut);
    }
    QCoro::Task<> removing = CloudStoreIO::removeProviderInBackground(provider);
    co_await std::move(removing);
}

QCoro::Task<> attempt(Removal removal, CloudProviderKind provider, bool forceEject,
                      std::shared_ptr<CloudAccountRemovalServices> services) {
    VolumeManager& manager = services->manager();
    manager.beginCloudProviderRemoval(provider);
    // Declared right after the provider is marked, so that busy volumes, a leftover legacy mount
    // or a failed store change all end the marking as the exception leaves.
    RemovalMark mark{manager, provider};
    QCoro::Task<std::vector<VolumeEjectFailure>> ejecting = manager.ejectCloudProviderVolumes(provider, forceEject);
    std::vector<VolumeEjectFailure> failures = co_await std::move(ejecting);
    // This holds for forced attempts too: a volume that stays mounted even then ends the removal
    // here, with the stored state unchanged.
    if (!failures.empty()) throw DependentCloudVolumesBusyError(provider, std::move(failures));
    QCoro::Task<> legacy = removeLegacyCloudMounts(provider, manager);
    co_await std::move(legacy);
    QCoro::Task<> changing = changeStoredState(removal, provider, std::move(services));
    co_await std::move(changing);
}

QCoro::Task<> userAction(Removal removal, CloudProviderKind provider,
                         std::shared_ptr<CloudAccountRemovalServices> services) {
    const QString title = actionTitle(removal);
    std::optional<std::vector<VolumeEjectFailure>> busy;
    // co_await is not allowed inside a catch handler, so the handler only copies the failures out
    // and the forced attempt starts after it. Other exceptions pass straight to the caller.
    try {
        QCoro::Task<> first = attempt(removal, provider, false, services);
        co_await std::move(first);
        co_return;
    } catch (const DependentCloudVolumesBusyError& error) {
        busy = error.failures();
    }
    // busy is set whenever this line is reached, as success has returned and other errors have
    // left. The first attempt has ended by now, so its mark is lifted while the alert is open; the
    // forced attempt marks the provider again.
    if (!cloudBusyVolumesAlert(*busy, provider, title, services->alerts())) co_return;
    QCoro::Task<> forced = attempt(removal, provider, true, std::move(services));
    co_await std::move(forced);
}

}  // namespace

QString cloudDisconnectTitle() { return accountsText("Disconnect"); }

QString cloudLogOutTitle() { return accountsText("Log Out"); }

QCoro::Task<> disconnectCloudProvider(CloudProviderKind provider,
                                      std::shared_ptr<CloudAccountRemovalServices> services) {
    return userAction(Removal::disconnect, provider, std::move(services));
}

QCoro::Task<> logOutCloudProvider(CloudProviderKind provider, std::shared_ptr<CloudAccountRemovalServices> services) {
    return userAction(Removal::logOut, provider, std::move(services));
}

QCoro::Task<> disconnectProvider(CloudProviderKind provider, bool forceEject,
                                 std::shared_ptr<CloudAccountRemovalServices> services) {
    return attempt(Removal::disconnect, provider, forceEject, std::move(services));
}

QCoro::Task<> logOutProvider(CloudProviderKind provider, bool forceEject,
                             std::shared_ptr<CloudAccountRemovalServices> services) {
    return attempt(Removal::logOut, provider, forceEject, std::move(services));
}

QCoro::Task<> removeLegacyCloudMounts(CloudProviderKind provider, VolumeManager& manager) {
    // Both kinds are tried even when the first leaves a mount behind.
    QCoro::Task<bool> namespaces = manager.removeLegacyCloudNamespaceMounts(provider);
    const bool namespacesGone = co_await std::move(namespaces);
    QCoro::Task<bool> objects = manager.removeLegacyCloudObjectMounts(provider);
    const bool objectsGone = co_await std::move(objects);
    // With namespacesGone true and objectsGone false this throws, and attempt then does not get to
    // the stored account.
    if (!namespacesGone || !objectsGone) {
        throw MountError::ejectFailed(std::string(cloudProviderDisplayName(provider)),
                                      accountsText("A legacy cloud mount is busy. Close files opened from it and try "
                                                   "again.")
                                          .toStdString());
    }
}

AlertContent makeCloudBusyVolumesAlert(const std::vector<VolumeEjectFailure>& failures, CloudProviderKind provider,
                                       const QString& actionTitle) {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = failures.size() == 1 ? accountsText("An encrypted volume is busy")
                                         : accountsText("Some encrypted volumes are busy");
    QStringList lines;
    for (const VolumeEjectFailure& failure : failures) {
        // A volume named Work mounted at /mnt/work gives the line "• Work — /mnt/work".
        lines << QStringLiteral("\u2022 ") + fromUTF8(failure.volume.name) + QStringLiteral(" \u2014 ") +
                     fromUTF8(failure.volume.mountPoint);
    }
    // The three-argument arg replaces all markers in one pass, so a volume name that itself
    // contains %1 is left as it is. With the title Log Out, the sentence says "log out" while the
    // buttons keep the capitals.
    alert.informativeText =
        accountsText(
            "Cannot complete %1 for %2 while these volumes are in use:\n\n%3\n\nClose their files, or "
            "explicitly force eject them. Force eject may interrupt another application.")
            .arg(QLocale().toLower(actionTitle), fromUTF8(cloudProviderDisplayName(provider)),
                 lines.join(QLatin1Char('\n')));
    // The order matters: cloudBusyVolumesAlert reads the second button as consent to force.
    alert.buttons = {
        AlertButton{accountsText("Cancel %1").arg(actionTitle), true, true, false},
        AlertButton{accountsText("Force Eject and %1").arg(actionTitle), false, false, true},
    };
    return alert;
}

bool cloudBusyVolumesAlert(const std::vector<VolumeEjectFailure>& failures, CloudProviderKind provider,
                           const QString& actionTitle, AlertPresenter& alerts) {
    // A response other than the second button counts as cancel.
    return alerts.runModal(makeCloudBusyVolumesAlert(failures, provider, actionTitle)) == kAlertSecondButtonResponse;
}

}  // namespace tessarine
