#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "findersync/volume_sidebar_discovery.h"
#include "findersync/volume_sidebar_menu_binding.h"

namespace tessarine {

// One item of the sidebar's context menu; a separator has no action and no tag.
struct VolumeSidebarMenuItem {
    enum class Action { separator, showSourceDirectly, showSourceThroughHost, forgetSavedPassword };
    std::string title;
    Action action = Action::separator;
    int64_t tag = 0;
    friend bool operator==(const VolumeSidebarMenuItem&, const VolumeSidebarMenuItem&) = default;
};

struct VolumeSidebarMenu {
    std::string title;
    std::vector<VolumeSidebarMenuItem> items;
};

// The file manager's side of the sidebar: which folders it serves, what is
// selected there, and how files are shown and URLs opened.
struct VolumeSidebarHost {
    // The folders whose items get the menu, by path; none until first assigned.
    std::function<std::optional<std::set<std::string>>()> monitoredDirectories;
    std::function<void(const std::set<std::string>&)> setMonitoredDirectories;
    // The selected items' URLs (none when the file manager gives no list) and the targeted one.
    std::function<std::optional<std::vector<std::string>>()> selectedItemURLs;
    std::function<std::optional<std::string>()> targetedURL;
    // Shows a file manager window with exactly this file selected.
    std::function<void(const std::string& path)> revealFile;
    // Hands the URL to the application registered for its scheme; false when none took it.
    std::function<bool(const std::string& url)> openURL;
};

// Log lines with paths already written "<private>".
struct VolumeSidebarLog {
    std::function<void(const std::string&)> info;
    std::function<void(const std::string&)> error;
};

using VolumeSidebarExecutor = std::function<void(std::function<void()>)>;

// The sidebar extension's state: the last discovery applied, the monitored
// folders, and the target of the last menu. Everything but discovery runs on
// the main executor; discoveries run one at a time on the background one.
class VolumeSidebarExtension : public std::enable_shared_from_this<VolumeSidebarExtension> {
public:
    // The file manager's kind number of a sidebar item's menu.
    static constexpr int kSidebarItemMenu = 2;

    struct Ports {
        VolumeSidebarDiscoveryPorts discovery;
        VolumeSidebarHost host;
        VolumeSidebarLog log;
        VolumeSidebarExecutor main;
        // Serial: a discovery still waiting when a newer one is asked for is dropped.
        VolumeSidebarExecutor background;
    };

    static std::shared_ptr<VolumeSidebarExtension> make(Ports ports);

    // A mount, an unmount or a new snapshot: discover again. Only the newest
    // request's result is applied.
    void reloadVolumes();
    void applyReload(uint64_t generation, VolumeSidebarDiscovery discovery);

    std::optional<VolumeSidebarMenu> menuForMenuKind(int kind);
    void showSourceDirectly(int64_t tag);
    void showSourceThroughHost(int64_t tag);
    void forgetSavedPassword(int64_t tag);

    const std::optional<VolumeSidebarSnapshot>& snapshot() const { return snapshot_; }
    const VolumeSidebarSources& sources() const { return sources_; }
    int64_t nextMenuTag() const { return nextMenuTag_; }

private:
    friend struct VolumeSidebarExtensionAccess;  // tests move the tag counter to its end

    explicit VolumeSidebarExtension(Ports ports);
    std::optional<std::string> resolveSidebarTarget(const std::optional<std::vector<std::string>>& selected) const;
    void logSidebarContext(const std::optional<std::vector<std::string>>& selected,
                           const std::optional<std::string>& targeted) const;
    void dispatchSidebarAction(VolumeSidebarAction action, int64_t tag);
    std::string root() const;

    Ports ports_;
    // Shared with queued discoveries, which may outlive this object.
    std::shared_ptr<std::atomic<uint64_t>> latestGeneration_;
    std::optional<VolumeSidebarSnapshot> snapshot_;
    VolumeSidebarSources sources_;
    std::map<int64_t, VolumeSidebarMenuBinding> menuBindings_;
    int64_t nextMenuTag_ = 1;
};

}  // namespace tessarine
