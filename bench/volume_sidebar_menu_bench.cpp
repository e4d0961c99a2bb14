// The sidebar service's Menu call, which the file manager waits on, against
// a Peer.Ping of the same connection, both over one private session bus:
// for a folder that is no storage volume, and for a storage volume's root,
// whose menu is built (root: a test mount below a mount root of the
// benchmark's own). Counter: the Menu round trip's time over the Ping's in
// the same run (goal: at most 3).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "bench/bench_console.h"
#include "findersync/service/volume_sidebar_bus_service.h"
#include "tests/findersync/fake_storage_mount.h"

extern char** environ;

namespace {

using namespace tessarine;

std::string& busAddress() {
    static std::string address;
    return address;
}

GDBusConnection* connectTo(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(address.c_str(),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, nullptr);
}

// Menu for `folder` against Ping; a menu must come back exactly when `built`.
void menuAgainstPing(benchmark::State& state, const std::string& folder, bool built) {
    // The service runs on a thread of its own, as in its process.
    std::promise<std::string> ready;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread service([&] {
        GDBusConnection* connection = connectTo(busAddress());
        VolumeSidebarBusService sidebar(VolumeSidebarBusService::Options{false});
        sidebar.start(connection);
        ready.set_value(g_dbus_connection_get_unique_name(connection));
        g_main_loop_run(loop);
        g_object_unref(connection);
    });
    const std::string name = ready.get_future().get();
    GDBusConnection* client = connectTo(busAddress());
    auto call = [&](const char* path, const char* interface, const char* method, GVariant* arguments) {
        GVariant* reply = g_dbus_connection_call_sync(client, name.c_str(), path, interface, method, arguments, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) std::abort();
        return reply;
    };
    const char* selected[] = {folder.c_str(), nullptr};
    auto menuTag = [&] {
        GVariant* reply =
            call(kVolumeSidebarObjectPath, kVolumeSidebarInterface, "Menu", g_variant_new("(u^ass)", 2u, selected, ""));
        gint64 tag = 0;
        g_variant_get_child(reply, 0, "x", &tag);
        g_variant_unref(reply);
        return tag;
    };
    // The service's first discovery finds the mount.
    bool answered = menuTag() != 0;
    for (int i = 0; built && !answered && i < 500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answered = menuTag() != 0;
    }
    if (answered != built) state.SkipWithError(built ? "no menu for the storage volume" : "a menu for a plain folder");
    std::chrono::nanoseconds menu{0}, ping{0};
    const auto timed = [](std::chrono::nanoseconds& total, auto work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        total += std::chrono::steady_clock::now() - start;
    };
    for (auto _ : state) {
        timed(ping, [&] { g_variant_unref(call("/", "org.freedesktop.DBus.Peer", "Ping", nullptr)); });
        timed(menu, [&] { menuTag(); });
    }
    state.counters["ratio"] = double(menu.count()) / double(ping.count());
    g_object_unref(client);
    g_main_loop_quit(loop);
    service.join();
    g_main_loop_unref(loop);
}

}  // namespace

int main(int argc, char** argv) {
    // A session bus of the benchmark's own.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    const char* busArguments[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    pid_t bus = -1;
    if (posix_spawn(&bus, "/usr/bin/dbus-daemon", &actions, nullptr, const_cast<char**>(busArguments), environ) != 0)
        return 1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    char c;
    while (::read(pipeEnds[0], &c, 1) == 1 && c != '\n') busAddress() += c;
    ::close(pipeEnds[0]);

    // A mount root and runtime directory of the benchmark's own: no other
    // program's mounts or snapshot reach the service.
    char folder[] = "/tmp/tessarine-sidebar-menu-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const std::string root = std::string(folder) + "/media";
    std::filesystem::create_directories(std::string(folder) + "/runtime");
    ::chmod((std::string(folder) + "/runtime").c_str(), 0700);
    ::setenv("TESSARINE_MOUNT_ROOT", root.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (std::string(folder) + "/runtime").c_str(), 1);
    std::optional<tessarine::testing::FakeStorageMount> storage;
    std::string skipped = tessarine::testing::storageMountSkipReason();
    if (skipped.empty() && !*TESSARINE_FAKE_MOUNT_BINARY) skipped = "the tests' mounter is not built";
    if (skipped.empty()) storage.emplace(std::string(folder) + "/Work.tvc", root + "/Work");

    const std::string plain = "file://" + std::string(folder) + "/not-a-storage/";
    benchmark::RegisterBenchmark("VolumeSidebar.Menu/plainFolder/againstPeerPing", menuAgainstPing, plain, false)
        ->Iterations(2000);
    if (storage && storage->mounted())
        benchmark::RegisterBenchmark("VolumeSidebar.Menu/storageRoot/againstPeerPing", menuAgainstPing,
                                     "file://" + root + "/Work", true)
            ->Iterations(2000);
    else
        std::printf("The storage volume's menu is not measured: %s\n",
                    skipped.empty() ? "the test mount did not appear" : skipped.c_str());
    tessarine::bench::RatioCounterReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, ratio] : reporter.ratios)
        std::printf("%s: Menu / Peer.Ping round trip: %.3f (goal <= 3)\n", name.c_str(), ratio);
    storage.reset();
    std::filesystem::remove_all(folder);
    ::kill(bus, SIGTERM);
    int status = 0;
    ::waitpid(bus, &status, 0);
    return 0;
}
