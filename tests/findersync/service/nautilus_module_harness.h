#pragma once

// The built Nautilus module loaded as the file manager loads it, with files
// of the test's own: each test initializes it for its own session bus and
// shuts it down. One type module serves every test of the process, as the
// module's types stay registered with the module that first registered them.

#include <gmodule.h>

extern "C" {
#include <nautilus-extension.h>
}

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tessarine::testing {

// A file as the file manager describes it: its URI, whether it is a folder,
// its type.
struct HarnessFile {
    GObject parent;
    char* uri;
    gboolean directory;
    char* mime;
};
struct HarnessFileClass {
    GObjectClass parent;
};

inline GType harnessFileType() {
    static GType type = [] {
        static const GTypeInfo info = {sizeof(HarnessFileClass),
                                       nullptr,
                                       nullptr,
                                       [](gpointer klass, gpointer) {
                                           G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
                                               g_free(reinterpret_cast<HarnessFile*>(object)->uri);
                                               g_free(reinterpret_cast<HarnessFile*>(object)->mime);
                                               G_OBJECT_CLASS(g_type_class_peek(G_TYPE_OBJECT))->finalize(object);
                                           };
                                       },
                                       nullptr,
                                       nullptr,
                                       sizeof(HarnessFile),
                                       0,
                                       nullptr,
                                       nullptr};
        const GType registered = g_type_register_static(G_TYPE_OBJECT, "TessarineHarnessFile", &info, GTypeFlags(0));
        static const GInterfaceInfo fileInfo = {[](gpointer interface, gpointer) {
                                                    auto* file = static_cast<NautilusFileInfoInterface*>(interface);
                                                    file->get_uri = [](NautilusFileInfo* self) {
                                                        return g_strdup(reinterpret_cast<HarnessFile*>(self)->uri);
                                                    };
                                                    file->is_directory = [](NautilusFileInfo* self) {
                                                        return reinterpret_cast<HarnessFile*>(self)->directory;
                                                    };
                                                    file->get_mime_type = [](NautilusFileInfo* self) {
                                                        return g_strdup(reinterpret_cast<HarnessFile*>(self)->mime);
                                                    };
                                                },
                                                nullptr, nullptr};
        g_type_add_interface_static(registered, NAUTILUS_TYPE_FILE_INFO, &fileInfo);
        return registered;
    }();
    return type;
}

inline GObject* harnessFile(const std::string& uri, bool directory = true,
                            const std::string& mime = "inode/directory") {
    GObject* file = G_OBJECT(g_object_new(harnessFileType(), nullptr));
    auto* harness = reinterpret_cast<HarnessFile*>(file);
    harness->uri = g_strdup(uri.c_str());
    harness->directory = directory;
    harness->mime = g_strdup(mime.c_str());
    return file;
}

// The type module the file manager hands to a module: always loaded.
inline GTypeModule* harnessTypeModule() {
    static GTypeModule* module = [] {
        static const GTypeInfo info = {sizeof(GTypeModuleClass),
                                       nullptr,
                                       nullptr,
                                       [](gpointer klass, gpointer) {
                                           G_TYPE_MODULE_CLASS(klass)->load = [](GTypeModule*) -> gboolean {
                                               return TRUE;
                                           };
                                           G_TYPE_MODULE_CLASS(klass)->unload = [](GTypeModule*) {};
                                       },
                                       nullptr,
                                       nullptr,
                                       sizeof(GTypeModule),
                                       0,
                                       nullptr,
                                       nullptr};
        const GType type =
            g_type_register_static(G_TYPE_TYPE_MODULE, "TessarineHarnessTypeModule", &info, GTypeFlags(0));
        GTypeModule* made = G_TYPE_MODULE(g_object_new(type, nullptr));
        g_type_module_use(made);
        return made;
    }();
    return module;
}

// The default main context's pending work, as the file manager's loop runs it.
inline void runPending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Runs pending work until `done` holds (10 s at most).
template <class Done>
bool waitFor(Done done) {
    for (int i = 0; i < 1000; ++i) {
        runPending();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The session connection of the process, as the file manager holds it, on
// the bus the environment names. This process outlives the bus, which would
// end it when the connection closes. When it goes it is closed and released
// until GLib forgets it, so that the next test's bus gets a connection of
// its own; the module made after it must go first.
class SessionConnection {
public:
    SessionConnection() : connection_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        if (connection_) g_dbus_connection_set_exit_on_close(connection_, FALSE);
    }
    ~SessionConnection() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        gpointer gone = connection_;
        g_object_add_weak_pointer(G_OBJECT(connection_), &gone);
        g_object_unref(connection_);
        // Pending work of the closed connection holds it a while.
        for (int i = 0; gone && i < 500; ++i) {
            runPending();
            if (gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (gone) g_object_remove_weak_pointer(G_OBJECT(gone), &gone);
    }
    SessionConnection(const SessionConnection&) = delete;
    SessionConnection& operator=(const SessionConnection&) = delete;

    GDBusConnection* get() const { return connection_; }

private:
    GDBusConnection* connection_;
};

// The module, initialized on the session bus of the environment when made
// and shut down when it goes.
class LoadedNautilusModule {
public:
    LoadedNautilusModule() {
        GModule* module = g_module_open(TESSARINE_SIDEBAR_NAUTILUS_MODULE, G_MODULE_BIND_LOCAL);
        if (!module) {
            failure_ = g_module_error();
            return;
        }
        void (*initialize)(GTypeModule*) = nullptr;
        void (*listTypes)(const GType**, int*) = nullptr;
        if (!g_module_symbol(module, "nautilus_module_initialize", reinterpret_cast<gpointer*>(&initialize)) ||
            !g_module_symbol(module, "nautilus_module_list_types", reinterpret_cast<gpointer*>(&listTypes)) ||
            !g_module_symbol(module, "nautilus_module_shutdown", reinterpret_cast<gpointer*>(&shutdown_))) {
            failure_ = "an entry point is missing";
            return;
        }
        initialize(harnessTypeModule());
        const GType* types = nullptr;
        int count = 0;
        listTypes(&types, &count);
        if (count != 1) {
            failure_ = "the module lists " + std::to_string(count) + " types";
            return;
        }
        provider_ = NAUTILUS_MENU_PROVIDER(g_object_new(types[0], nullptr));
    }
    ~LoadedNautilusModule() {
        if (provider_) g_object_unref(provider_);
        if (shutdown_) shutdown_();
    }
    LoadedNautilusModule(const LoadedNautilusModule&) = delete;
    LoadedNautilusModule& operator=(const LoadedNautilusModule&) = delete;

    // Empty once loaded.
    const std::string& failure() const { return failure_; }
    NautilusMenuProvider* provider() const { return provider_; }

private:
    std::string failure_;
    void (*shutdown_)() = nullptr;
    NautilusMenuProvider* provider_ = nullptr;
};

struct MenuEntry {
    std::string label;
    NautilusMenuItem* item;
};

// The labels of the one top item's submenu; the items stay alive in `items`.
inline std::vector<MenuEntry> submenuOf(GList* items, std::string* top) {
    std::vector<MenuEntry> entries;
    if (!items || items->next) return entries;
    gchar* label = nullptr;
    NautilusMenu* submenu = nullptr;
    g_object_get(items->data, "label", &label, "menu", &submenu, nullptr);
    *top = label ? label : "";
    g_free(label);
    if (!submenu) return entries;
    GList* children = nautilus_menu_get_items(submenu);
    for (GList* child = children; child; child = child->next) {
        gchar* childLabel = nullptr;
        g_object_get(child->data, "label", &childLabel, nullptr);
        entries.push_back({childLabel ? childLabel : "", NAUTILUS_MENU_ITEM(child->data)});
        g_free(childLabel);
    }
    g_list_free_full(children, g_object_unref);
    g_object_unref(submenu);
    return entries;
}

}  // namespace tessarine::testing
