// The file manager's side of the application: a Nautilus module that offers
// the storage actions on a selected storage file, each started as
// "tessarine-mount --service …" (found on PATH, as the desktop entry finds
// it), and asks tessarine-sidebar for the menu of a monitored folder and hands
// the chosen item back. It keeps no state beyond the service's mirrored
// property.

#include <gio/gio.h>
// The module's three entry points are declared without C linkage there.
extern "C" {
#include <nautilus-extension.h>
}

#include <string>
#include <string_view>
#include <vector>

#include "base/values/storage_names.h"
#include "findersync/volume_sidebar_bus_names.h"

namespace {

constexpr int kMenuTimeoutMilliseconds = 300;
constexpr unsigned kSidebarItemMenu = 2;

struct Provider {
    GObject parent;
};
struct ProviderClass {
    GObjectClass parent;
};

GType providerType = 0;
// Created once the module loads; the service's property is mirrored in its cache.
GDBusProxy* sidebarProxy = nullptr;
// The proxy's creation, cancelled when the module shuts down before it ends.
GCancellable* proxyRequest = nullptr;

// Whether the service lists `uri` (a folder, with or without its final "/").
bool isMonitored(const std::string& uri) {
    if (!sidebarProxy) return false;
    GVariant* monitored = g_dbus_proxy_get_cached_property(sidebarProxy, "MonitoredDirectories");
    if (!monitored) return false;
    const std::string folder = uri.ends_with('/') ? uri : uri + "/";
    bool found = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, monitored);
    const char* listed = nullptr;
    while (!found && g_variant_iter_next(&iter, "&s", &listed)) found = folder == listed;
    g_variant_unref(monitored);
    return found;
}

std::string uriOf(NautilusFileInfo* file) {
    gchar* uri = nautilus_file_info_get_uri(file);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

void activateItem(NautilusMenuItem* item, gpointer) {
    const auto* tag = static_cast<const gint64*>(g_object_get_data(G_OBJECT(item), "tessarine-tag"));
    const auto* action = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessarine-action"));
    if (!sidebarProxy || !tag || !action) return;
    g_dbus_proxy_call(sidebarProxy, "Activate", g_variant_new("(xs)", *tag, action), G_DBUS_CALL_FLAGS_NONE, -1,
                      nullptr, nullptr, nullptr);
}

// One "Tessarine Mount" item holding the service's menu, or none.
GList* menuItems(const std::vector<std::string>& selected, const std::string& targeted) {
    if (!sidebarProxy) return nullptr;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const std::string& uri : selected) g_variant_builder_add(&uris, "s", uri.c_str());
    // The file manager waits on this call: no answer in time is no menu.
    GVariant* reply =
        g_dbus_proxy_call_sync(sidebarProxy, "Menu", g_variant_new("(uass)", kSidebarItemMenu, &uris, targeted.c_str()),
                               G_DBUS_CALL_FLAGS_NONE, kMenuTimeoutMilliseconds, nullptr, nullptr);
    if (!reply) return nullptr;
    gint64 tag = 0;
    const char* title = nullptr;
    GVariantIter* items = nullptr;
    g_variant_get(reply, "(x&sa(ss))", &tag, &title, &items);
    NautilusMenu* submenu = nautilus_menu_new();
    int count = 0;
    const char* label = nullptr;
    const char* action = nullptr;
    while (g_variant_iter_next(items, "(&s&s)", &label, &action)) {
        if (!*action) continue;  // no separators in this file manager's menus
        const std::string name = std::string("TessarineMount::") + action;
        NautilusMenuItem* item = nautilus_menu_item_new(name.c_str(), label, nullptr, nullptr);
        g_object_set_data_full(G_OBJECT(item), "tessarine-tag", g_memdup2(&tag, sizeof tag), g_free);
        g_object_set_data_full(G_OBJECT(item), "tessarine-action", g_strdup(action), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(activateItem), nullptr);
        nautilus_menu_append_item(submenu, item);
        ++count;
    }
    g_variant_iter_free(items);
    GList* result = nullptr;
    if (count > 0 && tag != 0) {
        NautilusMenuItem* top = nautilus_menu_item_new("TessarineMount::menu", title, nullptr, nullptr);
        nautilus_menu_item_set_submenu(top, submenu);
        result = g_list_append(nullptr, top);
    }
    g_object_unref(submenu);
    g_variant_unref(reply);
    return result;
}

// The application's file-manager entry points, as `--service SELECTOR
// [USERDATA] -- FILE` takes them.
struct StorageAction {
    const char* name;
    const char* label;
    const char* selector;
    const char* userData;  // or none
};
constexpr StorageAction kStorageActions[] = {
    {"Mount", "Mount", "mountWithTessarine", nullptr},
    {"AddToSavedStorages", "Add to Saved Storages", "addToSavedStorages", nullptr},
    {"ChangePassword", "Change Password", "changePasswordWithTessarine", nullptr},
    {"MoveToTrash", "Move to Trash", "storageFileOperationWithTessarine", "trash"},
    {"Delete", "Delete", "storageFileOperationWithTessarine", "delete"},
    {"Rename", "Rename", "storageFileOperationWithTessarine", "rename"},
    {"Replace", "Replace", "storageFileOperationWithTessarine", "replace"},
};

// The local path of a storage file (by its extension or the type the
// application registers), or empty: folders, other files and files without
// a local path get no storage actions.
std::string storagePath(NautilusFileInfo* file) {
    if (nautilus_file_info_is_directory(file)) return "";
    GFile* location = g_file_new_for_uri(uriOf(file).c_str());
    gchar* local = g_file_get_path(location);
    g_object_unref(location);
    std::string path = local ? local : "";
    g_free(local);
    if (path.empty()) return "";
    gchar* type = nautilus_file_info_get_mime_type(file);
    const std::string_view mime = type ? type : "";
    const bool storage = mime == "application/x-tessarine-tvc" || mime == "application/x-tessarine-tva" ||
                         tessarine::hasStorageExtension(path);
    g_free(type);
    return storage ? path : "";
}

void activateStorageAction(NautilusMenuItem* item, gpointer) {
    const auto* action = static_cast<const StorageAction*>(g_object_get_data(G_OBJECT(item), "tessarine-storage"));
    const auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessarine-path"));
    if (!action || !path) return;
    std::vector<char*> argv{const_cast<char*>("tessarine-mount"), const_cast<char*>("--service"),
                            const_cast<char*>(action->selector)};
    if (action->userData) argv.push_back(const_cast<char*>(action->userData));
    argv.push_back(const_cast<char*>("--"));
    argv.push_back(const_cast<char*>(path));
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
        g_warning("tessarine-mount could not be started: %s", error->message);
        g_error_free(error);
    }
}

// One "Tessarine Mount" item holding the storage actions on `path`.
GList* storageItems(const std::string& path) {
    NautilusMenu* submenu = nautilus_menu_new();
    for (const StorageAction& action : kStorageActions) {
        const std::string name = std::string("TessarineMount::storage::") + action.name;
        NautilusMenuItem* item = nautilus_menu_item_new(name.c_str(), action.label, nullptr, nullptr);
        g_object_set_data(G_OBJECT(item), "tessarine-storage", const_cast<StorageAction*>(&action));
        g_object_set_data_full(G_OBJECT(item), "tessarine-path", g_strdup(path.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(activateStorageAction), nullptr);
        nautilus_menu_append_item(submenu, item);
    }
    NautilusMenuItem* top = nautilus_menu_item_new("TessarineMount::storage", "Tessarine Mount", nullptr, nullptr);
    nautilus_menu_item_set_submenu(top, submenu);
    g_object_unref(submenu);
    return g_list_append(nullptr, top);
}

GList* fileItems(NautilusMenuProvider*, GList* files) {
    // Every storage action takes one storage.
    if (files && !files->next)
        if (const std::string path = storagePath(NAUTILUS_FILE_INFO(files->data)); !path.empty())
            return storageItems(path);
    std::vector<std::string> selected;
    bool monitored = false;
    for (GList* file = files; file; file = file->next) {
        selected.push_back(uriOf(NAUTILUS_FILE_INFO(file->data)));
        monitored = monitored || isMonitored(selected.back());
    }
    if (!monitored) return nullptr;
    return menuItems(selected, "");
}

GList* backgroundItems(NautilusMenuProvider*, NautilusFileInfo* folder) {
    const std::string uri = uriOf(folder);
    if (!isMonitored(uri)) return nullptr;
    return menuItems({uri}, uri);
}

void initializeMenuProvider(gpointer interface, gpointer) {
    auto* provider = static_cast<NautilusMenuProviderInterface*>(interface);
    provider->get_file_items = fileItems;
    provider->get_background_items = backgroundItems;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* module) {
    static const GTypeInfo info = {sizeof(ProviderClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   sizeof(Provider),      0,       nullptr, nullptr};
    providerType =
        g_type_module_register_type(module, G_TYPE_OBJECT, "TessarineSidebarMenuProvider", &info, GTypeFlags(0));
    static const GInterfaceInfo menuProvider = {initializeMenuProvider, nullptr, nullptr};
    g_type_module_add_interface(module, providerType, NAUTILUS_TYPE_MENU_PROVIDER, &menuProvider);
    // Reading the property starts the service; its changes keep the cache.
    proxyRequest = g_cancellable_new();
    g_dbus_proxy_new_for_bus(
        G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_NONE, nullptr, tessarine::kVolumeSidebarBusName,
        tessarine::kVolumeSidebarObjectPath, tessarine::kVolumeSidebarInterface, proxyRequest,
        [](GObject*, GAsyncResult* result, gpointer) {
            // None once cancelled.
            if (GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr)) sidebarProxy = proxy;
        },
        nullptr);
}

G_MODULE_EXPORT void nautilus_module_shutdown() {
    if (proxyRequest) {
        g_cancellable_cancel(proxyRequest);
        g_object_unref(proxyRequest);
        proxyRequest = nullptr;
    }
    if (sidebarProxy) g_object_unref(sidebarProxy);
    sidebarProxy = nullptr;
}

G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* count) {
    *types = &providerType;
    *count = 1;
}

}  // extern "C"
