#pragma once

#include <gio/gio.h>
#include <gio/gunixmounts.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "findersync/volume_sidebar_bus_names.h"
#include "findersync/volume_sidebar_extension.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

// The sidebar extension on the session bus: the monitored folders as a
// property, the menu and its items as methods, reloads on a new snapshot and
// on every mount and unmount. Lives on the thread that runs the default main
// context; discoveries run on a worker of its own.
class VolumeSidebarBusService {
public:
    struct Options {
        // Lines also written to standard error.
        bool mirrorLog = false;
    };

    explicit VolumeSidebarBusService(Options options);
    ~VolumeSidebarBusService();
    VolumeSidebarBusService(const VolumeSidebarBusService&) = delete;
    VolumeSidebarBusService& operator=(const VolumeSidebarBusService&) = delete;

    // Exports the object on `connection`, starts watching and reloads once.
    // False when the object cannot be exported.
    bool start(GDBusConnection* connection);

    // The folder URI the property lists for a mount point ("file://…/").
    static std::string directoryURI(const std::string& mountPoint);

private:
    void log(bool error, const std::string& line) const;
    VolumeSidebarHost host();
    void setMonitored(const std::set<std::string>& directories);
    void watch();
    static void onMethodCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* onGetProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                   GError** error, gpointer self);
    GVariant* monitoredVariant() const;

    Options options_;
    SerialQueue worker_{"com.ombrix.tessarinemount.volume-finder-sync.discovery"};
    std::shared_ptr<VolumeSidebarExtension> extension_;
    GDBusConnection* connection_ = nullptr;
    unsigned registration_ = 0;
    std::optional<std::set<std::string>> monitored_;
    std::optional<std::vector<std::string>> selected_;
    std::optional<std::string> targeted_;
    GFileMonitor* suiteMonitor_ = nullptr;
    GUnixMountMonitor* mountMonitor_ = nullptr;
    unsigned long suiteHandler_ = 0;
    unsigned long mountHandler_ = 0;
};

}  // namespace tessarine
