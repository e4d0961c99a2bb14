#pragma once

// What the menu commands forward to, owned by other parts of the
// application: the window coordinator, the menu-bar controller and the
// diagnostic report. Their owners implement them.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "cloudcore/cloud_types.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {

class MountError;
struct MountedVolume;

// What the tray's cloud account rows ask for.
enum class CloudAccountAction { connect, disconnect, logOut };

// A window the coordinator makes on first use and keeps.
struct CoordinatedWindowRequest {
    enum class Content { settings, log };
    QString title;
    QString identifier;
    Content content = Content::settings;
    Qt::WindowFlags flags;
    std::optional<int> preferredWidth;
};

class WindowCoordinator {
public:
    virtual ~WindowCoordinator() = default;

    virtual void showNewStorage() = 0;
    virtual void choosePasswordChangeTarget(bool add) = 0;
    virtual void chooseHiddenVolumeHost() = 0;
    virtual void chooseKeyBlockBackupContainer() = 0;
    virtual void chooseKeyBlockRestoreContainer() = 0;
    virtual void showStorageLibrary() = 0;
    virtual void presentMountPrompt(std::vector<StorageURL> urls) = 0;
    // Waits for the setup checklist, shows the open panel and hands the file
    // chosen to the mount prompt.
    virtual QCoro::Task<> chooseStorageToMount() = 0;
    // Shows a mount error.
    virtual void alert(const MountError& error) = 0;
    // The properties window of a mounted storage, and its entry in the
    // saved storages.
    virtual void showProperties(const MountedVolume& volume) = 0;
    virtual void addToSavedStorages(const MountedVolume& volume) = 0;
    // A cloud account's sign-in, Disconnect or Log Out, as the cloud domain's
    // context action of that name runs it: the questions at once, the work
    // in tasks of its own.
    virtual void performCloudAccountAction(CloudAccountAction action, CloudProviderKind provider) = 0;

    // The hooks of the windows it keeps: make one (its window delegate is
    // the coordinator), bring one forward.
    virtual QWidget* makeWindow(const CoordinatedWindowRequest& request) = 0;
    virtual void present(QWidget& window) = 0;

    QPointer<QWidget> settingsWindow;
    QPointer<QWidget> logWindow;
};

class MenuBarController {
public:
    virtual ~MenuBarController() = default;
    // Creates the status item and its popover; later calls do nothing.
    virtual void start() = 0;
    // Opens the menu-bar window.
    virtual void show() = 0;
    // Closes it; nothing happens when it is not shown.
    virtual void close() = 0;
    // "active=… shown=… windowVisible=… windowKey=…", for trace lines.
    virtual std::string stateDescription() const = 0;
};

class DiagnosticReportCoordinator : public QObject {
    Q_OBJECT

public:
    virtual bool isExporting() const = 0;
    // Asks for a destination and exports; does nothing while an export runs.
    virtual void exportReport() = 0;

Q_SIGNALS:
    void isExportingChanged();
};

}  // namespace tessarine
