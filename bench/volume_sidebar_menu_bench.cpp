// The sidebar service's Menu call, which the file manager waits on, against
// a Peer.Ping of the same connection, both over one private session bus.
// Counter: the Menu round trip's time over the Ping's in the same run
// (goal: at most 3).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "bench/bench_console.h"
#include "findersync/service/volume_sidebar_bus_service.h"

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

void menuAgainstPing(benchmark::State& state) {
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
        g_variant_unref(reply);
    };
    const std::string folder = "file://" + std::filesystem::temp_directory_path().string() + "/not-a-storage/";
    std::chrono::nanoseconds menu{0}, ping{0};
    const auto timed = [](std::chrono::nanoseconds& total, auto work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        total += std::chrono::steady_clock::now() - start;
    };
    for (auto _ : state) {
        timed(ping, [&] { call("/", "org.freedesktop.DBus.Peer", "Ping", nullptr); });
        timed(menu, [&] {
            const char* selected[] = {folder.c_str(), nullptr};
            call(kVolumeSidebarObjectPath, kVolumeSidebarInterface, "Menu", g_variant_new("(u^ass)", 2u, selected, ""));
        });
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

    benchmark::RegisterBenchmark("VolumeSidebar.Menu/againstPeerPing", menuAgainstPing)->Iterations(2000);
    tessarine::bench::RatioCounterReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.ratio) std::printf("Menu / Peer.Ping round trip: %.3f (goal <= 3)\n", *reporter.ratio);
    ::kill(bus, SIGTERM);
    int status = 0;
    ::waitpid(bus, &status, 0);
    return 0;
}
