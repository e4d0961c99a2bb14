#pragma once

#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "app/ui/windows/window_coordinator_services.h"

namespace tessarine {

// The coordinator's services on the running system: the fingerprint and the
// saved passwords on the blocking-work pool, the desktop notifications, the
// workspace's reveals (none: nothing shown), the tray, the alerts of
// `services` and the cloud drives of its domain. A test may answer one
// member its own way.
class LiveWindowCoordinatorServices : public WindowCoordinatorServices {
public:
    explicit LiveWindowCoordinatorServices(const LiveWindowServices& services);

    bool supportsTVA() override;
    QCoro::Task<Uuid> identifier(std::string path) override;
    QCoro::Task<std::optional<std::string>> savedPassword(Uuid identifier) override;
    QCoro::Task<> forgetPassword(Uuid identifier) override;
    void notifyImportantEvent(const ImportantNotificationEvent& event) override;
    void reveal(const std::string& path) override;
    void dismissPopover() override;
    void present(ManagedWindow& window) override;
    void alert(const std::exception& error) override;
    QCoro::Task<std::optional<CloudObjectLocator>> cloudStorageIdentity(std::string path) override;
    QCoro::Task<SavedStorageItem> passwordChangeItem(StorageURL url, bool archivesSupported) override;
    bool confirmHeaderRestore() override;
    int ask(const AlertContent& alert) override;
    void revealFile(const std::string& path) override;
    QCoro::Task<std::optional<VolumeSidebarSnapshot>> sidebarSnapshot() override;
    std::string sidebarMountRoot() override;

private:
    LiveWindowServices services_;
};

}  // namespace tessarine
