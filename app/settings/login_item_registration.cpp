#include "app/settings/login_item_registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/errors/platform_error.h"
#include "platform/files/file_replacement.h"
#include "platform/files/system_files.h"
#include "platform/process/program_search.h"

namespace tessarine {
namespace {

constexpr size_t kLongestEntry = 64 * 1024;

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

[[noreturn]] void entryFailure(int code, const std::string& what, const std::filesystem::path& path) {
    throw PlatformError(kPOSIXErrorDomain, code, what + " " + path.string() + ": " + posixErrorText(code));
}

// The value of a key of the "Desktop Entry" group, its escapes undone.
using EntryKeys = std::vector<std::pair<std::string, std::string>>;

std::string unescapedValue(std::string_view value) {
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's':
                text += ' ';
                break;
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            default:
                text += value[i];
        }
    }
    return text;
}

std::string_view trimmedBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// None when the file cannot be read or has no "Desktop Entry" group.
std::optional<EntryKeys> readEntry(const std::filesystem::path& path) {
    const std::optional<std::string> text = readSystemFile(path.string(), kLongestEntry);
    if (!text) return std::nullopt;
    std::optional<EntryKeys> keys;
    bool inMainGroup = false;
    forEachLine(*text, [&](std::string_view line) {
        line = trimmedBlanks(line);
        if (line.empty() || line.front() == '#') return true;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            if (inMainGroup && !keys) keys.emplace();
            return true;
        }
        const size_t equals = line.find('=');
        if (!inMainGroup || equals == std::string_view::npos) return true;
        keys->emplace_back(std::string(trimmedBlanks(line.substr(0, equals))),
                           unescapedValue(trimmedBlanks(line.substr(equals + 1))));
        return true;
    });
    return keys;
}

std::optional<std::string> keyValue(const EntryKeys& keys, std::string_view key) {
    for (const auto& [name, value] : keys) {
        if (name == key) return value;
    }
    return std::nullopt;
}

// The program of an Exec line: its first argument, quoting undone.
std::string execProgram(std::string_view exec) {
    std::string program;
    size_t i = 0;
    if (!exec.empty() && exec.front() == '"') {
        for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
            const bool escaped = exec[i] == '\\' || (exec[i] == '%' && exec.substr(i, 2) == "%%");
            if (escaped && i + 1 < exec.size()) ++i;
            program += exec[i];
        }
    } else {
        for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) {
            if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
            program += exec[i];
        }
    }
    return program;
}

bool programRuns(const std::string& program) { return !program.empty() && programOnPath(program).has_value(); }

bool entryExists(const std::filesystem::path& path) {
    struct stat facts {};
    return ::lstat(path.c_str(), &facts) == 0;
}

std::optional<std::filesystem::path> systemEntry(const AutostartPlace& place) {
    for (const auto& folder : place.systemFolders) {
        const auto path = folder / AutostartPlace::kFileName;
        if (entryExists(path)) return path;
    }
    return std::nullopt;
}

// An argument of an Exec key, always quoted, as a value of the file.
std::string quotedExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw PlatformError(kPOSIXErrorDomain, EINVAL,
                                "The path of the program cannot be written to an autostart entry.");
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Value escaping comes on top of the Exec key's own quoting.
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::string entryText(const std::string& program, bool hidden) {
    std::string text = "[Desktop Entry]\nType=Application\nName=";
    text += AutostartPlace::kApplicationName;
    text += "\nExec=" + quotedExecArgument(program) + "\n";
    text += hidden ? "Hidden=true\n" : "X-GNOME-Autostart-enabled=true\n";
    return text;
}

void writeAtomically(const std::filesystem::path& path, const std::string& text) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) entryFailure(error.value(), "Could not make the autostart folder", path.parent_path());
    if (const int failure = replaceFile(path.string(), text, {.mode = 0644}); failure != 0)
        entryFailure(failure, "Could not write the autostart entry", path);
}

void registerEntry(const AutostartPlace& place) {
    writeAtomically(place.userFolder / AutostartPlace::kFileName, entryText(place.program, false));
}

void unregisterEntry(const AutostartPlace& place) {
    const auto userEntry = place.userFolder / AutostartPlace::kFileName;
    if (systemEntry(place)) {
        writeAtomically(userEntry, entryText(place.program, true));
        return;
    }
    if (::unlink(userEntry.c_str()) != 0 && errno != ENOENT)
        entryFailure(errno, "Could not remove the autostart entry", userEntry);
}

}  // namespace

LoginItemRegistrationStatus loginItemRegistrationStatus(int number) noexcept {
    if (number < 0 || number > 3) return LoginItemRegistrationStatus::notFound;
    return static_cast<LoginItemRegistrationStatus>(number);
}

AutostartPlace AutostartPlace::current() {
    AutostartPlace place;
    std::string configHome = environmentValue("XDG_CONFIG_HOME");
    if (configHome.empty() || configHome.front() != '/') configHome = environmentValue("HOME") + "/.config";
    place.userFolder = std::filesystem::path(configHome) / "autostart";
    std::string configDirs = environmentValue("XDG_CONFIG_DIRS");
    if (configDirs.empty()) configDirs = "/etc/xdg";
    for (size_t start = 0; start <= configDirs.size();) {
        size_t end = configDirs.find(':', start);
        if (end == std::string::npos) end = configDirs.size();
        const std::string folder = configDirs.substr(start, end - start);
        if (!folder.empty() && folder.front() == '/')
            place.systemFolders.push_back(std::filesystem::path(folder) / "autostart");
        start = end + 1;
    }
    std::error_code ignored;
    place.program = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
    return place;
}

LoginItemRegistrationStatus loginItemStatus(const AutostartPlace& place) {
    std::filesystem::path entry = place.userFolder / AutostartPlace::kFileName;
    if (!entryExists(entry)) {
        const auto system = systemEntry(place);
        if (!system) return LoginItemRegistrationStatus::notRegistered;
        entry = *system;
    }
    const std::optional<EntryKeys> keys = readEntry(entry);
    if (!keys) return LoginItemRegistrationStatus::notFound;
    if (keyValue(*keys, "Hidden") == "true" || keyValue(*keys, "X-GNOME-Autostart-enabled") == "false")
        return LoginItemRegistrationStatus::notRegistered;
    const std::optional<std::string> exec = keyValue(*keys, "Exec");
    if (keyValue(*keys, "Type") != "Application" || !exec || !programRuns(execProgram(*exec)))
        return LoginItemRegistrationStatus::notFound;
    return LoginItemRegistrationStatus::enabled;
}

LoginItemRegistrationStatus loginItemStatus() { return loginItemStatus(AutostartPlace::current()); }

LoginItemRegistrationStatus setLoginItemEnabled(bool enabled, const AutostartPlace& place) {
    const LoginItemRegistrationStatus status = loginItemStatus(place);
    const bool registered =
        status == LoginItemRegistrationStatus::enabled || status == LoginItemRegistrationStatus::requiresApproval;
    if (enabled && !registered) registerEntry(place);
    if (!enabled && registered) unregisterEntry(place);
    return loginItemStatus(place);
}

LoginItemRegistrationStatus setLoginItemEnabled(bool enabled) {
    return setLoginItemEnabled(enabled, AutostartPlace::current());
}

void openLoginItemsSettings() {
    const AutostartPlace place = AutostartPlace::current();
    std::error_code ignored;
    std::filesystem::create_directories(place.userFolder, ignored);
    QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(place.userFolder.string())});
}

}  // namespace tessarine
