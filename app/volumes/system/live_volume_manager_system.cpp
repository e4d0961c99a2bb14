/*
 * Assembles the volume manager's ports from the options, filling in a stand-alone default where a
 * host, machine, user or file is not given, and keeps the recent-containers list those ports use.
 * The list is read and rewritten as a whole: noting a container loads it, reorders it and replaces
 * the file only if something changed. Failing to read or replace it is not reported to the caller.
 */
#include "app/volumes/system/live_volume_manager_system.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/runtime/timed_wait.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_native_route_port.h"
#include "app/volumes/system/live_protection_port.h"
#include "app/volumes/system/live_storage_file_port.h"
#include "app/volumes/system/live_user_port.h"
#include "app/volumes/system/live_volume_records_port.h"
#include "platform/files/file_replacement.h"
#include "platform/files/system_files.h"
#include "platform/files/user_folders.h"

namespace tessarine {

// Root alone is not enough, since a restricted root can lack the capability. CapEff is a
// hexadecimal mask whose bit 21 (0x200000) is CAP_SYS_ADMIN: 000001ffffffffff has it and gives
// true, 00000000a80425fb lacks it and gives false. If the status file cannot be read or has no
// such line, the answer is false.
bool processMayAttachAndMount() {
    if (::geteuid() != 0) return false;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        // Skips the 7 characters of "CapEff:"; strtoull passes over the whitespace that follows.
        const unsigned long long effective = std::strtoull(line.c_str() + 7, nullptr, 16);
        constexpr unsigned kCapSysAdmin = 21;
        return (effective >> kCapSysAdmin) & 1ULL;
    }
    return false;
}

// `name` must be relative: the path's operator/ lets an absolute one replace the state folder
// altogether.
std::filesystem::path userStatePath(const std::string& name) {
    // Without a home, below the root as before.
    const std::string state = userStateDirectory();
    return std::filesystem::path(state.empty() ? "/.local/state/tessarine" : state) / name;
}

std::vector<StorageURL> loadRecentContainers(const std::filesystem::path& file) {
    const std::optional<std::string> text = readSystemFile(file.string(), SIZE_MAX);
    if (!text) return {};
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an array
    // and so yields the empty list.
    const nlohmann::json list = nlohmann::json::parse(*text, nullptr, false);
    std::vector<StorageURL> urls;
    if (!list.is_array()) return urls;
    for (const nlohmann::json& entry : list) {
        if (entry.is_string() && urls.size() < 10) urls.push_back(StorageURL::fileURL(entry.get<std::string>()));
    }
    return urls;
}

namespace {

void writeRecentContainers(const std::filesystem::path& file, const std::vector<StorageURL>& urls) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    // Starts as an explicit array so that an empty list is written as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (const StorageURL& url : urls) list.push_back(url.path());
    // The list only helps: one that cannot be written leaves the mount or the
    // clearing that asked for it as it was.
    replaceFile(file.string(), list.dump());
}

}  // namespace

// Moves the container to the front without duplicating it: with A, B, C known, noting B gives B,
// A, C. An eleventh path pushes out the last one. Paths are compared as text.
void noteRecentContainer(const std::filesystem::path& file, const StorageURL& url) {
    const std::vector<StorageURL> known = loadRecentContainers(file);
    std::vector<StorageURL> urls = known;
    std::erase_if(urls, [&](const StorageURL& entry) { return entry.path() == url.path(); });
    urls.insert(urls.begin(), url);
    if (urls.size() > 10) urls.resize(10);
    // A storage mounted again is already first: the list stays as written.
    const auto samePath = [](const StorageURL& a, const StorageURL& b) { return a.path() == b.path(); };
    if (std::equal(urls.begin(), urls.end(), known.begin(), known.end(), samePath)) return;
    writeRecentContainers(file, urls);
}

void clearRecentContainers(const std::filesystem::path& file) { writeRecentContainers(file, {}); }

// One machine object serves both the storage file and the native route, so it is copied into the
// first and moved only into the second; swapping those two steps would leave the storage file with
// a null pointer. A missing guard is passed on as null, which LiveProtectionPort handles.
VolumeManagerSystem makeLiveVolumeManagerSystem(LiveSystemOptions options) {
    std::shared_ptr<MachineFacts> machine = options.machine ? options.machine : std::make_shared<UnboundMachineFacts>();

    VolumeManagerSystem system;
    system.storageFile = std::make_shared<LiveStorageFilePort>(machine);
    system.records = std::make_shared<LiveVolumeRecordsPort>(
        options.recentContainersFile.value_or(userStatePath("recent-containers.json")));
    system.host = options.host ? options.host : std::make_shared<UnboundMountHost>();
    system.protection = std::make_shared<LiveProtectionPort>(std::move(options.guard));
    system.native = std::make_shared<LiveNativeRoutePort>(options.nativeOpenHooksBound, std::move(machine));
    system.user = options.user ? options.user
                               : std::make_shared<LiveUserPort>(options.defaults.value_or(UserDefaults::standard()));
    system.wait = std::make_shared<LiveTimedWait>(options.sleepStop);
    return system;
}

}  // namespace tessarine
