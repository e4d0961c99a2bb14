/*
 * Sixteen processes put one guard under load at once, and the parent then checks that no mount,
 * lease or immutable flag is left behind. The parent test starts the guard and spawns this same
 * binary once per client, passing the socket, the folders and an index through environment
 * variables. Each client works on its own storage file and mount point, so the clients share just
 * the guard. The parent waits for the clients to exit before it reads the guard's log, its state
 * file and the flags of the storage files.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "guard/control/state_files.h"
#include "platform/random/random_uuid.h"
#include "tests/guard/control/running_guard.h"

namespace tessarine {
namespace {

using namespace guard_testing;

// Together with the cycle count this makes 16 * 25 = 400 leases in one run.
constexpr int kStressClients = 16;
constexpr int kStressCycles = 25;

// Searches from the end, as the log keeps the older inventories too. A last line without its
// newline is returned up to the end of the log.
std::string lastInventoryLine(const std::string& log) {
    const auto at = log.rfind("Mounted inventory: ");
    if (at == std::string::npos) return {};
    return log.substr(at, log.find('\n', at) - at);
}

// One client process of the stress test below; runs only when it spawns this
// binary with the variables set.
TEST(GuardStressClient, ReserveActivateUnmountReleaseCycles) {
    const char* socket = std::getenv("TESSARINE_STRESS_SOCKET");
    const char* folder = std::getenv("TESSARINE_STRESS_FOLDER");
    const char* mounts = std::getenv("TESSARINE_STRESS_MOUNTS");
    const char* index = std::getenv("TESSARINE_STRESS_INDEX");
    if (!socket || !folder || !mounts || !index)
        GTEST_SKIP() << "run by GuardService.SixteenClientsCycleWithoutLeavingAnything";
    StorageGuardClientEndpoint endpoint;
    endpoint.socketPath = socket;
    endpoint.serviceExecutable = TESSARINE_GUARD_BINARY;
    const std::string storage = std::string(folder) + "/s" + index + ".tvc";
    const std::string point = std::string(mounts) + "/c" + index;
    std::ofstream(storage) << "storage";
    using Action = StorageGuardMountRequest::Action;
    for (int cycle = 0; cycle < kStressCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        // The status is fetched anew in each cycle because every request must carry the guard's
        // instance.
        const auto status = fetchStorageGuardStatus(endpoint);
        ASSERT_TRUE(std::holds_alternative<StorageGuardStatus>(status));
        const Uuid instance = std::get<StorageGuardStatus>(status).instance;
        // A failed exchange and an undecodable answer both become a default reply, so the
        // assertion on the reply reports them.
        auto ask = [&](const StorageGuardMountRequest& request) {
            const auto answer = exchangeWithStorageGuard(
                endpoint, {0, "updateMountedStorage:withReply:", encodeGuardRecord(request), std::nullopt, false});
            if (!std::holds_alternative<std::vector<uint8_t>>(answer)) return StorageGuardMountReply{};
            return decodeGuardRecord<StorageGuardMountReply>(std::get<std::vector<uint8_t>>(answer))
                .value_or(StorageGuardMountReply{});
        };
        const Uuid lease = randomUuid();
        // The node in this answer identifies the storage in the activate and release requests,
        // which no longer name its path.
        const auto reserved = ask({instance, lease, Action::reserve, storage, {}, {}, true});
        ASSERT_TRUE(reserved.accepted && reserved.lease);
        {
            FakeStorageMount mount(storage, point);
            ASSERT_TRUE(mount.mounted());
            ASSERT_TRUE(ask({instance, lease, Action::activate, {}, point, reserved.lease->node, {}}).accepted);
            // Unmounted before the release below, so the lease is given back when nothing uses the
            // storage any more.
            mount.unmount();
        }
        ASSERT_TRUE(ask({instance, lease, Action::release, {}, {}, reserved.lease->node, {}}).accepted);
    }
}

TEST_F(GuardService, SixteenClientsCycleWithoutLeavingAnything) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    std::filesystem::create_directories(guard.file("stress"));
    std::vector<pid_t> clients;
    for (int i = 0; i < kStressClients; ++i) {
        const std::vector<std::string> arguments = {
            ownExecutable(), "--gtest_filter=GuardStressClient.ReserveActivateUnmountReleaseCycles"};
        std::vector<std::string> variables;
        // The child runs its own test whatever shard this process is.
        for (char** item = environ; *item; ++item)
            if (!std::string_view(*item).starts_with("GTEST_")) variables.emplace_back(*item);
        variables.push_back("TESSARINE_STRESS_SOCKET=" + guard.socket());
        variables.push_back("TESSARINE_STRESS_FOLDER=" + guard.file("stress"));
        variables.push_back("TESSARINE_STRESS_MOUNTS=" + guard.file("mnt"));
        variables.push_back("TESSARINE_STRESS_INDEX=" + std::to_string(i));
        // These arrays only point into the strings of arguments and variables, so both vectors
        // must stay unchanged until posix_spawn has returned.
        std::vector<char*> argv, envp;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, guard.file("client" + std::to_string(i) + ".log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        clients.push_back(child);
    }
    // Waiting starts only after all the clients are spawned; waiting inside the loop above would
    // run them one after another.
    for (size_t i = 0; i < clients.size(); ++i) {
        int status = 0;
        ::waitpid(clients[i], &status, 0);
        std::ifstream output(guard.file("client" + std::to_string(i) + ".log"));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "client " << i << ":\n"
            << std::string(std::istreambuf_iterator<char>(output), {});
    }
    // The guard may log its final inventory after the last client has gone, so this polls for up
    // to 250 * 20 ms = 5 s.
    for (int attempt = 0;
         attempt < 250 && lastInventoryLine(guard.log()).find("mounts=0 leases=0") == std::string::npos; ++attempt)
        ::usleep(20'000);
    EXPECT_NE(lastInventoryLine(guard.log()).find("mounts=0 leases=0 "), std::string::npos)
        << lastInventoryLine(guard.log());
    // A missing state file counts as an empty list.
    EXPECT_EQ(readStateFile(guard.file("state/immutable.json")).value_or("[]\n"), "[]\n");
    for (int i = 0; i < kStressClients; ++i)
        EXPECT_FALSE(flaggedImmutable(guard.file("stress/s" + std::to_string(i) + ".tvc"), false)) << i;
}

}  // namespace
}  // namespace tessarine
