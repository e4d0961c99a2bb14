// The file manager's side of the sidebar: a Nautilus module that asks
// tessarine-sidebar for the menu of a monitored folder and hands the chosen
// item back. It keeps no state beyond the service's mirrored property.

#include <gio/gio.h>
// The module's three entry points are declared without C linkage there.
extern "C" {
#include <nautilus-extension.h>
}

#include <string>
#include <vector>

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

GList* fileItems(NautilusMenuProvider*, GList* files) {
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
    g_dbus_proxy_new_for_bus(
        G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_NONE, nullptr, tessarine::kVolumeSidebarBusName,
        tessarine::kVolumeSidebarObjectPath, tessarine::kVolumeSidebarInterface, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            sidebarProxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
        },
        nullptr);
}

G_MODULE_EXPORT void nautilus_module_shutdown() {
    if (sidebarProxy) g_object_unref(sidebarProxy);
    sidebarProxy = nullptr;
}

G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* count) {
    *types = &providerType;
    *count = 1;
}

}  // extern "C"
