/*
 * Keeps settings as a JSON object in a file, going through load for a read and through load,
 * change and store for a change. load shares a cache of parsed files among all instances in the
 * process, keyed by path and checked against the file's state, so a change made by another process
 * is picked up at a later call. store writes the whole object and then tells the process-wide
 * listener.
 */
#include "platform/defaults/user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/files/file_replacement.h"
#include "platform/files/file_state.h"
#include "platform/files/system_files.h"
#include "platform/files/user_folders.h"

namespace tessarine {
namespace {

// Atomic, so that the listener can be replaced while another thread stores; null means none.
std::atomic<UserDefaults::WriteListener> writeListener{nullptr};

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

void UserDefaults::setWriteListener(WriteListener listener) { writeListener.store(listener); }

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path UserDefaults::standardPath() {
    // Without a home, below the root as before.
    const std::string base = userBaseFolder(UserBaseFolder::config);
    return std::filesystem::path(base.empty() ? "/.config" : base) / "tessarine" / "defaults.json";
}

UserDefaults UserDefaults::standard() { return UserDefaults(standardPath()); }

nlohmann::json UserDefaults::load() const {
    // Every mount reads several settings: a file read is parsed again only
    // after it changed.
    static std::mutex lock;
    static std::map<std::filesystem::path, std::pair<FileState, nlohmann::json>> parsed;
    // Taken before the read and compared again after it, so that a parsed object is not kept under
    // the state of a later file.
    const std::optional<FileState> before = fileState(file_);
    if (before) {
        std::lock_guard guard(lock);
        if (auto found = parsed.find(file_); found != parsed.end() && found->second.first == *before)
            return found->second.second;
    }
    const std::optional<std::string> bytes = readSystemFile(file_.string(), SIZE_MAX);
    if (!bytes) return nlohmann::json::object();
    // Broken JSON gives a discarded value, which is no object and so reads as empty, as an array
    // or a number at the top does.
    nlohmann::json object = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) object = nlohmann::json::object();
    // Kept only when the file did not change while it was read.
    if (before && fileState(file_) == before) {
        std::lock_guard guard(lock);
        parsed[file_] = {*before, object};
    }
    return object;
}

void UserDefaults::store(const nlohmann::json& object) {
    std::filesystem::path directory = file_.parent_path();
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) throw std::system_error(error, "cannot create " + directory.string());
    if (const int code = replaceFile(file_.string(), object.dump(2) + "\n"); code != 0) {
        // fail builds its exception from errno, so the code replaceFile returned is put there
        // first.
        errno = code;
        fail("cannot replace " + file_.string());
    }
    // Reached once the new file is in place; read into a local so that the pointer tested is the
    // one called.
    if (const WriteListener listener = writeListener.load()) listener(file_);
}

std::optional<nlohmann::json> UserDefaults::value(const std::string& key) const {
    nlohmann::json object = load();
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return *found;
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    auto found = value(key);
    // A value of another type counts as unset: the string "true" or the number 1 gives none.
    if (!found || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
    auto found = value(key);
    if (!found || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

void UserDefaults::set(const std::string& key, const nlohmann::json& value) {
    nlohmann::json object = load();
    object[key] = value;
    store(object);
}

void UserDefaults::remove(const std::string& key) {
    nlohmann::json object = load();
    // An absent key leaves the file untouched and the listener uncalled.
    if (object.erase(key) == 0) return;
    store(object);
}

}  // namespace tessarine
