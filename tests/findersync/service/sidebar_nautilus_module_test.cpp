// The Nautilus module in a harness: the built module loaded as the file
// manager loads it, asked for items over files of the test's own.

#include <gmodule.h>
#include <gtest/gtest.h>

extern "C" {
#include <nautilus-extension.h>
}

#include "findersync/volume_sidebar_bus_names.h"
#include "tests/findersync/fake_storage_mount.h"
#include "tests/findersync/service/sidebar_session_bus.h"
#include "tests/support/scoped_environment.h"

namespace tessarine {
namespace {

// A file as the file manager describes it: its URI, a folder.
struct HarnessFile {
    GObject parent;
    char* uri;
};
struct HarnessFileClass {
    GObjectClass parent;
};

char* harnessUri(NautilusFileInfo* file) { return g_strdup(reinterpret_cast<HarnessFile*>(file)->uri); }
gboolean harnessIsDirectory(NautilusFileInfo*) { return TRUE; }

GType harnessFileType() {
    static GType type = [] {
        static const GTypeInfo info = {sizeof(HarnessFileClass),
                                       nullptr,
                                       nullptr,
                                       [](gpointer klass, gpointer) {
                                           G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
                                               g_free(reinterpret_cast<HarnessFile*>(object)->uri);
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
                                                    file->get_uri = harnessUri;
                                                    file->is_directory = harnessIsDirectory;
                                                },
                                                nullptr, nullptr};
        g_type_add_interface_static(registered, NAUTILUS_TYPE_FILE_INFO, &fileInfo);
        return registered;
    }();
    return type;
}

GObject* harnessFile(const std::string& uri) {
    GObject* file = G_OBJECT(g_object_new(harnessFileType(), nullptr));
    reinterpret_cast<HarnessFile*>(file)->uri = g_strdup(uri.c_str());
    return file;
}

// The type module the file manager hands to a module: always loaded.
GType harnessTypeModule() {
    static GType type = [] {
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
        return g_type_register_static(G_TYPE_TYPE_MODULE, "TessarineHarnessTypeModule", &info, GTypeFlags(0));
    }();
    return type;
}

struct MenuEntry {
    std::string label;
    NautilusMenuItem* item;
};

// The labels of the one top item's submenu; the items stay alive in `items`.
std::vector<MenuEntry> submenuOf(GList* items, std::string* top) {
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

void runPending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(SidebarNautilusModule, MonitoredFoldersGetTheMenuAndItsItemsReachTheService) {
    if (const std::string reason = testing::storageMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::SidebarSessionBus bus;
    if (!bus.skipReason().empty()) GTEST_SKIP() << bus.skipReason();
    ASSERT_TRUE(bus.failure().empty()) << bus.failure();
    ASSERT_TRUE(bus.startFileManager());
    testing::ScopedEnvironment environment("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    const std::string container = bus.file("Work.tvc");
    const std::string point = bus.mountRoot() + "/Work";
    testing::FakeStorageMount storage(container, point);
    ASSERT_TRUE(storage.mounted());

    GModule* module = g_module_open(TESSARINE_SIDEBAR_NAUTILUS_MODULE, G_MODULE_BIND_LOCAL);
    ASSERT_TRUE(module) << g_module_error();
    void (*initialize)(GTypeModule*) = nullptr;
    void (*listTypes)(const GType**, int*) = nullptr;
    void (*shutdown)() = nullptr;
    ASSERT_TRUE(g_module_symbol(module, "nautilus_module_initialize", reinterpret_cast<gpointer*>(&initialize)));
    ASSERT_TRUE(g_module_symbol(module, "nautilus_module_list_types", reinterpret_cast<gpointer*>(&listTypes)));
    ASSERT_TRUE(g_module_symbol(module, "nautilus_module_shutdown", reinterpret_cast<gpointer*>(&shutdown)));
    GTypeModule* typeModule = G_TYPE_MODULE(g_object_new(harnessTypeModule(), nullptr));
    g_type_module_use(typeModule);
    initialize(typeModule);
    const GType* types = nullptr;
    int count = 0;
    listTypes(&types, &count);
    ASSERT_EQ(count, 1);
    NautilusMenuProvider* provider = NAUTILUS_MENU_PROVIDER(g_object_new(types[0], nullptr));

    GObject* inside = harnessFile("file://" + point);
    GList* files = g_list_append(nullptr, inside);
    GList* items = nullptr;
    for (int i = 0; i < 1000 && !items; ++i) {
        runPending();
        items = nautilus_menu_provider_get_file_items(provider, files);
        if (!items) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string top;
    std::vector<MenuEntry> entries = submenuOf(items, &top);
    EXPECT_EQ(top, "Tessarine Mount");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "Show Source in File Manager");
    nautilus_menu_item_activate(entries[0].item);
    bool shown = false;
    for (int i = 0; i < 1000 && !shown; ++i) {
        runPending();
        shown = !bus.shownItems().empty();
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(bus.shownItems(), (std::vector<std::vector<std::string>>{{"file://" + container}}));
    g_list_free_full(items, g_object_unref);

    // The folder's background gets the same menu.
    GList* background = nautilus_menu_provider_get_background_items(provider, NAUTILUS_FILE_INFO(inside));
    EXPECT_EQ(submenuOf(background, &top).size(), 1u);
    g_list_free_full(background, g_object_unref);

    // A file outside the set: no item and no call (the service logs none).
    const size_t contexts = bus.serviceLog().size();
    GObject* outside = harnessFile("file://" + bus.file("home"));
    GList* others = g_list_append(nullptr, outside);
    EXPECT_EQ(nautilus_menu_provider_get_file_items(provider, others), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(bus.serviceLog().size(), contexts);

    // The service gone and not to be started again: no item within the time-out.
    std::filesystem::remove(bus.file("services/com.ombrix.tessarinemount.volume-finder-sync.service"));
    const pid_t service = bus.servicePid();
    ASSERT_GT(service, 0);
    ::kill(service, SIGKILL);
    const auto asked = std::chrono::steady_clock::now();
    GList* none = nautilus_menu_provider_get_file_items(provider, files);
    EXPECT_EQ(none, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));

    g_list_free(others);
    g_object_unref(outside);
    g_list_free(files);
    g_object_unref(inside);
    g_object_unref(provider);
    shutdown();
}

}  // namespace
}  // namespace tessarine
