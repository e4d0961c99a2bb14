// tessarine-sidebar: the file-manager sidebar's service on the session bus,
// started by D-Bus activation; it ends when the bus closes or on SIGTERM.

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "findersync/service/volume_sidebar_bus_service.h"
#include "platform/edition/application_version.h"
#include "platform/thread/main_thread.h"

namespace {

constexpr const char* kUsage =
    "usage: tessarine-sidebar [--log-stderr]\n"
    "       tessarine-sidebar --version\n"
    "The file manager's sidebar extension; the session bus starts it when the file manager asks.\n"
    "TESSARINE_SIDEBAR_LOG_STDERR=1 mirrors the log as --log-stderr does.\n";

// State shared with the GLib callbacks through plain pointers. It lives in main's frame, which
// outlasts the loop that runs them.
struct Run {
    GMainLoop* loop = nullptr;
    std::unique_ptr<tessarine::VolumeSidebarBusService> service;
    int status = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // The session bus starts the program with no arguments: its environment
    // can still ask for the mirror.
    const char* mirrorWanted = std::getenv("TESSARINE_SIDEBAR_LOG_STDERR");
    // Just the exact value "1" turns the mirror on; "true" or an empty value leaves it off. The
    // option below can add the mirror but not remove it.
    bool mirror = mirrorWanted && std::string_view(mirrorWanted) == "1";
    // Arguments take effect in order, and the first one that is not --log-stderr ends the program.
    // Help goes to stdout with status 0, an unknown argument gets the same text on stderr with
    // status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--version") {
            std::printf("tessarine-sidebar %.*s\n", int(tessarine::kApplicationVersion.size()),
                        tessarine::kApplicationVersion.data());
            return 0;
        }
        if (argument == "--log-stderr") {
            mirror = true;
            continue;
        }
        std::fputs(kUsage, argument == "--help" || argument == "-h" ? stdout : stderr);
        return argument == "--help" || argument == "-h" ? 0 : 2;
    }
    // This thread will run the main loop, so it is registered before the service and its worker
    // exist.
    tessarine::MainThread::registerCurrent();
    Run run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    run.service =
        std::make_unique<tessarine::VolumeSidebarBusService>(tessarine::VolumeSidebarBusService::Options{mirror});
    // GLib delivers the signal as a loop source, not inside a signal handler, so quitting the loop
    // here is allowed and the cleanup after it still runs.
    g_unix_signal_add(
        SIGTERM,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        run.loop);

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "tessarine-sidebar: no session bus: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    // By default GIO ends the process when the shared bus connection closes. With that off, the
    // "closed" handler quits the loop and the teardown below is reached.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer loop) {
                         g_main_loop_quit(static_cast<GMainLoop*>(loop));
                     }),
                     run.loop);
    if (!run.service->start(bus)) {
        std::fputs("tessarine-sidebar: the sidebar object could not be exported\n", stderr);
        return 1;
    }
    // The name is asked for once the object answers, so that the first call,
    // which started this process, finds it.
    const guint owner = g_bus_own_name_on_connection(
        bus, tessarine::kVolumeSidebarBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
        [](GDBusConnection*, const char*, gpointer data) {
            auto* run = static_cast<Run*>(data);
            // Reached when another process already owns the name, since the request does not
            // queue, or when the name is lost later. Either way the exit status is 1.
            run->status = 1;
            g_main_loop_quit(run->loop);
        },
        &run, nullptr);
    g_main_loop_run(run.loop);
    g_bus_unown_name(owner);
    // The service holds its own reference to the bus and unregisters its object here, before main
    // lets go of the connection and the loop.
    run.service.reset();
    g_object_unref(bus);
    g_main_loop_unref(run.loop);
    return run.status;
}
