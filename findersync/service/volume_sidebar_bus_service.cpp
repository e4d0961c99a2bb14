/*
 * Exports the sidebar object on the session bus and translates between D-Bus and the extension
 * that builds the menus and carries out their actions. The constructor wires the extension to this
 * service through ports and host callbacks; start() then exports the object, sets up the watches
 * and triggers the first load. Changes to the sidebar state or the mounts make the extension
 * reload, and the folders it reports come back through setMonitored(), which stores them and
 * signals clients. Menu and Activate calls arrive in onMethodCall(), which lends the selection to
 * the extension for the length of one menu request.
 */
#include "findersync/service/volume_sidebar_bus_service.h"

#include <cstdio>

#include "findersync/volume_sidebar_store.h"
#include "platform/files/private_directory.h"
#include "platform/log/unified_log.h"
#include "platform/url/url_components.h"

namespace tessarine {
namespace {

constexpr const char* kLogSubsystem = "com.ombrix.tessarinemount.volume-finder-sync";
constexpr const char* kLogCategory = "sidebar";
constexpr const char* kFileManagerBusName = "org.freedesktop.FileManager1";
// When the file manager has not answered within these 5 seconds, the call ends in an error and the
// containing folder is opened instead.
constexpr int kFileManagerTimeoutMilliseconds = 5000;

// The signatures here must agree with the format strings in onMethodCall() and with those the file
// manager module uses. GDBus checks incoming arguments against them before the handler runs, which
// is why the handler unpacks without testing types.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.ombrix.tessarinemount.VolumeSidebar">
    <property name="MonitoredDirectories" type="as" access="read"/>
    <method name="Menu">
      <arg name="kind" type="u" direction="in"/>
      <arg name="selected" type="as" direction="in"/>
      <arg name="targeted" type="s" direction="in"/>
      <arg name="tag" type="x" direction="out"/>
      <arg name="title" type="s" direction="out"/>
      <arg name="items" type="a(ss)" direction="out"/>
    </method>
    <method name="Activate">
      <arg name="tag" type="x" direction="in"/>
      <arg name="action" type="s" direction="in"/>
    </method>
  </interface>
</node>)xml";

// These names travel to the client in the Menu reply and come back in Activate, so each must match
// a comparison in onMethodCall(). A separator becomes the empty string, which the Nautilus module
// skips and Activate rejects.
const char* actionName(VolumeSidebarMenuItem::Action action) {
    switch (action) {
        case VolumeSidebarMenuItem::Action::showSourceDirectly:
            return "showSourceDirectly";
        case VolumeSidebarMenuItem::Action::showSourceThroughHost:
            return "showSourceThroughHost";
        case VolumeSidebarMenuItem::Action::forgetSavedPassword:
            return "forgetSavedPassword";
        case VolumeSidebarMenuItem::Action::separator:
            break;
    }
    return "";
}

// Runs `work` on the default main context, where the service lives.
void onMainContext(std::function<void()> work) {
    // The work is copied to the heap because it may run after this call has returned; the destroy
    // callback frees it. A caller that already owns the main context has it run at once, before
    // the call returns, while another thread has it queued.
    auto* held = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Makes the work run once; a true value would have it called again.
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GDBusNodeInfo* introspection() {
    // Parsed on the first call and kept for the life of the process.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

}  // namespace

// The ports capture this service by pointer. Background work goes to the worker and gets back to
// the service's thread through onMainContext, so the fields here need no lock.
VolumeSidebarBusService::VolumeSidebarBusService(Options options) : options_(options) {
    VolumeSidebarExtension::Ports ports;
    ports.discovery = VolumeSidebarDiscoveryPorts::live();
    ports.host = host();
    ports.log.info = [this](const std::string& line) { log(false, line); };
    ports.log.error = [this](const std::string& line) { log(true, line); };
    ports.main = onMainContext;
    ports.background = [this](std::function<void()> work) { worker_.async(std::move(work)); };
    extension_ = VolumeSidebarExtension::make(std::move(ports));
}

VolumeSidebarBusService::~VolumeSidebarBusService() {
    // Each part is tested on its own, since start() may not have been called or may have failed
    // halfway. The handlers are disconnected before the references are dropped because they carry
    // this object as their data, and the mount monitor is shared, so it can outlive the service.
    if (suiteMonitor_) {
        g_signal_handler_disconnect(suiteMonitor_, suiteHandler_);
        g_file_monitor_cancel(suiteMonitor_);
        g_object_unref(suiteMonitor_);
    }
    if (mountMonitor_) {
        g_signal_handler_disconnect(mountMonitor_, mountHandler_);
        g_object_unref(mountMonitor_);
    }
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_) g_object_unref(connection_);
    // Discoveries still queued find the principal gone and apply nothing.
    extension_.reset();
}

void VolumeSidebarBusService::log(bool error, const std::string& line) const {
    unifiedLog(kLogSubsystem, kLogCategory, error ? LogLevel::error : LogLevel::info, line);
    // The mirror adds a copy without level or category; the unified log gets the line either way.
    if (options_.mirrorLog) std::fprintf(stderr, "%s\n", line.c_str());
}

std::string VolumeSidebarBusService::directoryURI(const std::string& mountPoint) {
    // The final slash is part of the contract: the Nautilus module adds one to a folder that lacks
    // it and then compares the whole strings.
    return "file://" + percentEncoded(mountPoint) + "/";
}

// Gives the extension its view of the file manager. The selection and target are read from fields
// that onMethodCall() fills for a Menu request, so outside one they report nothing.
VolumeSidebarHost VolumeSidebarBusService::host() {
    VolumeSidebarHost host;
    host.monitoredDirectories = [this] { return monitored_; };
    host.setMonitoredDirectories = [this](const std::set<std::string>& directories) { setMonitored(directories); };
    host.selectedItemURLs = [this] { return selected_; };
    host.targetedURL = [this] { return targeted_; };
    host.revealFile = [this](const std::string& path) {
        const std::string uri = "file://" + percentEncoded(path);
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", uri.c_str());
        struct Reveal {
            VolumeSidebarBusService* service;
            std::string folder;
        };
        const size_t slash = path.rfind('/');
        // Keeps the parent folder for the fallback. For "/home/u/a" the last slash is at 7 and the
        // folder is "/home/u"; for "/a" it is at 0, where a length of 0 would give an empty path,
        // so one character is kept and the folder is "/".
        auto* reveal = new Reveal{this, "file://" + percentEncoded(path.substr(0, slash == 0 ? 1 : slash))};
        g_dbus_connection_call(
            connection_, kFileManagerBusName, "/org/freedesktop/FileManager1", kFileManagerBusName, "ShowItems",
            g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMilliseconds,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes ownership back from the raw callback data, so it is freed on the early
                // return as well as after the fallback.
                std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply) {
                    g_variant_unref(reply);
                    return;
                }
                // No file manager on the bus: the folder opens with its default handler.
                reveal->service->log(true, std::string("Could not reveal the source: ") + error->message);
                g_error_free(error);
                g_app_info_launch_default_for_uri(reveal->folder.c_str(), nullptr, nullptr);
            },
            reveal);
    };
    host.openURL = [this](const std::string& url) {
        GAppInfo* handler = g_app_info_get_default_for_uri_scheme(VolumeSidebarActionRequest::kScheme);
        // False tells the caller at once that no application handles the scheme. True means just
        // that a launch was started; a later failure shows up in the log alone.
        if (!handler) return false;
        g_object_unref(handler);
        g_app_info_launch_default_for_uri_async(
            url.c_str(), nullptr, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                    static_cast<VolumeSidebarBusService*>(data)->log(true, "Could not dispatch volume sidebar action");
                    g_error_free(error);
                }
            },
            this);
        return true;
    };
    return host;
}

GVariant* VolumeSidebarBusService::monitoredVariant() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    // Before the first report there is no set, and the property then reads as an empty array, the
    // same as for an empty set.
    if (monitored_)
        for (const std::string& point : *monitored_) g_variant_builder_add(&builder, "s", directoryURI(point).c_str());
    return g_variant_builder_end(&builder);
}

void VolumeSidebarBusService::setMonitored(const std::set<std::string>& directories) {
    // Stored before the test below, so a set that arrives while the object is not exported is
    // still there when a client reads the property.
    monitored_ = directories;
    if (!connection_ || !registration_) return;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "MonitoredDirectories", monitoredVariant());
    // No destination is named, so the signal reaches every subscriber, and client proxies update
    // their cached property from it. The null builder stands for an empty list of invalidated
    // properties, as the new value is sent along.
    g_dbus_connection_emit_signal(connection_, nullptr, kVolumeSidebarObjectPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", kVolumeSidebarInterface, &changed, nullptr), nullptr);
}

void VolumeSidebarBusService::watch() {
    // The application renames a new snapshot into its folder: that move is the change.
    std::string suite;
    if (runtimeSubdirectory(kVolumeSidebarSuite, suite) == 0) {
        GFile* folder = g_file_new_for_path(suite.c_str());
        // Without this flag a rename would be reported as a deletion and a creation, not as the
        // single move event handled below.
        suiteMonitor_ = g_file_monitor_directory(folder, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
        g_object_unref(folder);
    }
    if (suiteMonitor_)
        suiteHandler_ = g_signal_connect(
            suiteMonitor_, "changed",
            G_CALLBACK(+[](GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event, gpointer self) {
                // In a rename the first file is the old name and the second the new one. When a
                // temporary file is renamed to the state name, just the second matches, so it is
                // preferred where present.
                GFile* named = event == G_FILE_MONITOR_EVENT_RENAMED || event == G_FILE_MONITOR_EVENT_MOVED_IN
                                   ? (other ? other : file)
                                   : file;
                char* name = g_file_get_basename(named);
                const bool state = name && std::string(name) == kVolumeSidebarStateName;
                g_free(name);
                // Other files in the folder cause events too; the name test keeps them from
                // triggering a reload.
                if (state) static_cast<VolumeSidebarBusService*>(self)->extension_->reloadVolumes();
            }),
            this);
    else
        log(true, "Could not watch the sidebar state; it is read at mounts and unmounts only");
    // Set up even when the folder could not be watched, so mounts and unmounts still refresh the
    // volumes.
    mountMonitor_ = g_unix_mount_monitor_get();
    mountHandler_ =
        g_signal_connect(mountMonitor_, "mounts-changed", G_CALLBACK(+[](GUnixMountMonitor*, gpointer self) {
                             static_cast<VolumeSidebarBusService*>(self)->extension_->reloadVolumes();
                         }),
                         this);
}

// The order matters: the object is registered first because setMonitored() sends no signal without
// a registration, and the watches come before the first load so that a change made during it is
// still noticed. On failure the connection reference stays with the service until its destructor.
bool VolumeSidebarBusService::start(GDBusConnection* connection) {
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    // The null entry is the property setter, which is not needed because the interface declares
    // its property read-only.
    static const GDBusInterfaceVTable vtable = {onMethodCall, onGetProperty, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, kVolumeSidebarObjectPath,
                                                      introspection()->interfaces[0], &vtable, this, nullptr, nullptr);
    if (!registration_) return false;
    watch();
    extension_->reloadVolumes();
    return true;
}

// Answers from the stored set without asking the extension, so a read never waits for a discovery.
GVariant* VolumeSidebarBusService::onGetProperty(GDBusConnection*, const char*, const char*, const char*,
                                                 const char* property, GError** error, gpointer self) {
    if (std::string(property) == "MonitoredDirectories")
        return static_cast<VolumeSidebarBusService*>(self)->monitoredVariant();
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property");
    return nullptr;
}

// Every path must answer the invocation exactly once, as the caller waits for a reply and
// answering gives up the invocation.
void VolumeSidebarBusService::onMethodCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<VolumeSidebarBusService*>(data);
    try {
        if (std::string(method) == "Menu") {
            guint32 kind = 0;
            GVariantIter* selected = nullptr;
            const char* targeted = nullptr;
            // The "&s" strings point into the parameters and are not freed here, while the array
            // comes as an iterator that is. The URLs are copied because the selection is kept in a
            // field.
            g_variant_get(parameters, "(uas&s)", &kind, &selected, &targeted);
            std::vector<std::string> urls;
            const char* url = nullptr;
            while (g_variant_iter_next(selected, "&s", &url)) urls.emplace_back(url);
            g_variant_iter_free(selected);
            self->selected_ = std::move(urls);
            // D-Bus has no null string, so an empty target means none. The Nautilus module sends
            // one when files are selected and the folder's URI for a click on its background.
            self->targeted_ = *targeted ? std::optional<std::string>(targeted) : std::nullopt;
            const std::optional<VolumeSidebarMenu> menu = self->extension_->menuForMenuKind(int(kind));
            // The selection belongs to this request alone and is cleared before the reply.
            self->selected_.reset();
            self->targeted_.reset();
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("a(ss)"));
            gint64 tag = 0;
            if (menu)
                for (const VolumeSidebarMenuItem& item : menu->items) {
                    // The reply has a single tag for the whole menu, so the last nonzero one wins:
                    // item tags 0, 7, 0 give 7. With no such item it stays 0, and the Nautilus
                    // module then shows no menu.
                    if (item.tag) tag = item.tag;
                    g_variant_builder_add(&items, "(ss)", item.title.c_str(), actionName(item.action));
                }
            // Having no menu is a normal answer and not an error: tag 0, an empty title and no
            // items.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(xsa(ss))", tag, menu ? menu->title.c_str() : "", &items));
            return;
        }
        if (std::string(method) == "Activate") {
            gint64 tag = 0;
            const char* action = nullptr;
            // The tag is the one sent with the menu. It is passed on unchecked, so the extension
            // has to cope with one whose volume has since gone.
            g_variant_get(parameters, "(x&s)", &tag, &action);
            const std::string name = action;
            if (name == "showSourceDirectly")
                self->extension_->showSourceDirectly(tag);
            else if (name == "showSourceThroughHost")
                self->extension_->showSourceThroughHost(tag);
            else if (name == "forgetSavedPassword")
                self->extension_->forgetSavedPassword(tag);
            else
                return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                             "Unknown action");
            // An empty reply, as Activate declares no results. It is sent once the extension call
            // returns, which can be before a file is revealed or a link opened, since those finish
            // in their own callbacks.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "Unknown method");
    } catch (const std::exception&) {
        // Nothing thrown may cross into GLib.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "The request failed");
    }
}

}  // namespace tessarine
