// The Nautilus module in a harness: the built module loaded as the file
// manager loads it, asked for items over files of the test's own.

#include "findersync/service/volume_sidebar_bus_service.h"
#include "findersync/volume_sidebar_bus_names.h"
#include "tests/findersync/fake_storage_mount.h"
#include "tests/findersync/service/nautilus_module_harness.h"
#include "tests/findersync/service/sidebar_session_bus.h"
#include "tests/support/scoped_environment.h"

namespace tessarine {
namespace {

using testing::harnessFile;
using testing::MenuEntry;
using testing::runPending;
using testing::submenuOf;
using testing::waitFor;

// A stand-in that takes the sidebar's name once the service goes, lists
// `monitored` and never answers a menu: the calls stay held until it goes.
class SilentSidebar {
public:
    SilentSidebar(const std::string& address, const std::string& monitored) : monitored_(monitored) {
        // A connection of its own, not the shared session one, so closing it leaves the module's
        // connection alone. The message-bus flag makes GLib say hello to the bus, which gives the
        // connection the unique name that owns() compares.
        connection_ =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (!connection_) return;
        // GLib checks incoming calls against this description, so the handler below only sees Menu
        // arguments of the type (uass).
        node_ = g_dbus_node_info_new_for_xml(
            "<node><interface name='com.ombrix.tessarinemount.VolumeSidebar'>"
            "<property name='MonitoredDirectories' type='as' access='read'/>"
            "<method name='Menu'><arg type='u' direction='in'/><arg type='as' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='x' direction='out'/><arg type='s' direction='out'/>"
            "<arg type='a(ss)' direction='out'/></method></interface></node>",
            nullptr);
        // The callbacks capture nothing, as they must convert to plain C function pointers; the
        // object reaches them as the user data given at registration.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                // An invocation belongs to its handler until it is answered. Keeping it unanswered
                // leaves the caller waiting until its own time-out; the destructor answers it
                // later.
                static_cast<SilentSidebar*>(self)->held_.push_back(invocation);
                // Printed without type annotations, so a first argument of 2 reads "2" and not
                // "uint32 2", which is the form the test compares with.
                gchar* text = g_variant_print(parameters, FALSE);
                static_cast<SilentSidebar*>(self)->calls_.emplace_back(text);
                g_free(text);
            },
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
               gpointer self) -> GVariant* {
                const char* listed[] = {static_cast<SilentSidebar*>(self)->monitored_.c_str(), nullptr};
                return g_variant_new_strv(listed, -1);
            },
            nullptr,
            {}};
        // The object is registered before the name is requested, so it can already answer when the
        // name arrives. A result of 0 means that registration failed.
        registration_ = g_dbus_connection_register_object(connection_, kVolumeSidebarObjectPath, node_->interfaces[0],
                                                          &vtable, this, nullptr, nullptr);
        // In line behind the service: the name passes here when the service ends.
        queued_ = request("RequestName", g_variant_new("(su)", kVolumeSidebarBusName, 0u)) != 0;
    }
    // Held calls are answered first, while the connection is still open, and each answer also
    // gives up its invocation. The object is unregistered before this instance goes, since the
    // callbacks use it as their user data.
    ~SilentSidebar() {
        for (GDBusMethodInvocation* invocation : held_)
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "gone");
        if (!connection_) return;
        // Released before the bus is asked who serves the name.
        request("ReleaseName", g_variant_new("(s)", kVolumeSidebarBusName));
        if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        if (node_) g_dbus_node_info_unref(node_);
    }
    SilentSidebar(const SilentSidebar&) = delete;
    SilentSidebar& operator=(const SilentSidebar&) = delete;

    bool queued() const { return queued_ && registration_; }
    // Whether the bus hands the sidebar's name to this stand-in.
    bool owns() const {
        // The bus answers with a unique name such as ":1.7", or with an error while nobody owns
        // the name; the error gives no reply and counts as not owned.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            g_variant_new("(s)", kVolumeSidebarBusName), nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (!reply) return false;
        const char* owner = nullptr;
        // "&s" borrows the string from the reply, so the comparison has to come before the unref.
        g_variant_get(reply, "(&s)", &owner);
        const bool mine = std::string(owner) == g_dbus_connection_get_unique_name(connection_);
        g_variant_unref(reply);
        return mine;
    }
    // The arguments of each Menu call received, as GVariant text.
    const std::vector<std::string>& calls() const { return calls_; }

private:
    // Returns the bus's numeric answer, or 0 when the call fails. Answers to RequestName start at
    // 1, and waiting in line is 2, so any nonzero value means the request was accepted or the name
    // is already held elsewhere only if the caller asked not to queue, which it does not.
    guint32 request(const char* method, GVariant* arguments) {
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, arguments, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        guint32 answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        return answer;
    }

    std::string monitored_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    unsigned registration_ = 0;
    bool queued_ = false;
    std::vector<GDBusMethodInvocation*> held_;
    std::vector<std::string> calls_;
};

// Runs three stages against one bus, mount and module: a monitored folder, a folder outside the
// set, and a service that stays silent. The last stage ends the real service, so it has to stay
// last.
TEST(SidebarNautilusModule, MonitoredFoldersGetTheMenuAndItsItemsReachTheService) {
    if (const std::string reason = testing::storageMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::SidebarSessionBus bus;
    if (!bus.skipReason().empty()) GTEST_SKIP() << bus.skipReason();
    ASSERT_TRUE(bus.failure().empty()) << bus.failure();
    ASSERT_TRUE(bus.startFileManager());
    // Set before the session connection is made, because GLib takes the bus address from the
    // environment when it connects.
    testing::ScopedEnvironment environment("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    const testing::SessionConnection session;
    ASSERT_TRUE(session.get());
    const std::string container = bus.file("Work.tvc");
    const std::string point = bus.mountRoot() + "/Work";
    testing::FakeStorageMount storage(container, point);
    ASSERT_TRUE(storage.mounted());

    testing::LoadedNautilusModule module;
    ASSERT_EQ(module.failure(), "");
    NautilusMenuProvider* provider = module.provider();

    GObject* inside = harnessFile("file://" + point);
    GList* files = g_list_append(nullptr, inside);
    GList* items = nullptr;
    // The module may have no item until it has learned the monitored folders, so pending work is
    // run between attempts. If none ever comes, submenuOf gives an empty list and the assertion on
    // its size stops the test before entries[0] is used.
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
    // The activation reaches the file manager through other processes, so its effect is polled
    // for.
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

    // A file outside the set: no item and no call (the service logs no
    // context line; other mounts of the machine may bring reloads).
    auto contextLines = [&bus] {
        const std::string log = bus.serviceLog();
        size_t count = 0;
        for (size_t at = log.find("Sidebar context:"); at != std::string::npos;
             at = log.find("Sidebar context:", at + 1))
            ++count;
        return count;
    };
    // Counted after the earlier menus, so that their log lines are part of the baseline.
    const size_t contexts = contextLines();
    GObject* outside = harnessFile("file://" + bus.file("home"));
    GList* others = g_list_append(nullptr, outside);
    EXPECT_EQ(nautilus_menu_provider_get_file_items(provider, others), nullptr);
    // Gives a stray call time to reach the log; an immediate count could match too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(contextLines(), contexts);

    // The service replaced by one that never answers: the module asks, and
    // gives no item once its time-out has passed.
    {
        SilentSidebar silent(bus.address(), VolumeSidebarBusService::directoryURI(point));
        ASSERT_TRUE(silent.queued());
        const pid_t service = bus.servicePid();
        // Checked before the kill, as a pid of 0 or below would signal a whole group of processes.
        ASSERT_GT(service, 0);
        ::kill(service, SIGTERM);
        ASSERT_TRUE(waitFor([&] { return silent.owns(); }));
        GList* none = nullptr;
        std::chrono::steady_clock::duration waited{};
        // The module learns the new owner's folders first; until then it asks nothing.
        ASSERT_TRUE(waitFor([&] {
            const auto asked = std::chrono::steady_clock::now();
            none = nautilus_menu_provider_get_file_items(provider, files);
            waited = std::chrono::steady_clock::now() - asked;
            runPending();
            return none || !silent.calls().empty();
        }));
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(silent.calls(), std::vector<std::string>{"(2, ['file://" + point + "'], '')"});
        EXPECT_LT(waited, std::chrono::seconds(2)) << "the module waited past its time-out";
        // Does nothing for the expected null list; it matters when the expectation above fails,
        // since the test then carries on.
        g_list_free_full(none, g_object_unref);
    }

    // The lists only borrow their files, so the links are freed here and each file is released
    // separately.
    g_list_free(others);
    g_object_unref(outside);
    g_list_free(files);
    g_object_unref(inside);
}

}  // namespace
}  // namespace tessarine
