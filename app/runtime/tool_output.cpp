#include "app/runtime/tool_output.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/files/system_files.h"
#include "platform/text/utf8_repair.h"

namespace tessarine {
namespace {

// Deeper property lists than any tool prints are refused, not walked.
constexpr int kMaxDepth = 256;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

std::string takeText(char* text) {
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

std::optional<nlohmann::json> toJson(plist_t node, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return nlohmann::json(value != 0);
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return nlohmann::json(value);
        }
        case PLIST_UID: {
            uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return nlohmann::json(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return nlohmann::json(value);
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* value = plist_get_string_ptr(node, &length);
            return nlohmann::json(value ? std::string(value, length) : std::string());
        }
        case PLIST_KEY: {
            char* value = nullptr;
            plist_get_key_val(node, &value);
            return nlohmann::json(takeText(value));
        }
        case PLIST_DATE: {
            int32_t seconds = 0, microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            return nlohmann::json(seconds + microseconds / 1e6);
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            std::vector<uint8_t> data(bytes, bytes + (bytes ? length : 0));
            std::free(bytes);
            return nlohmann::json::binary(std::move(data));
        }
        case PLIST_ARRAY: {
            nlohmann::json array = nlohmann::json::array();
            uint32_t size = plist_array_get_size(node);
            for (uint32_t i = 0; i < size; ++i) {
                auto item = toJson(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                array.push_back(std::move(*item));
            }
            return array;
        }
        case PLIST_DICT: {
            nlohmann::json object = nlohmann::json::object();
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            if (!iterator) return object;
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iterator, &key, &value);
                if (!value) {
                    std::free(key);
                    break;
                }
                std::string name = takeText(key);
                auto item = toJson(value, depth + 1);
                if (!item) {
                    std::free(iterator);
                    return std::nullopt;
                }
                object[name] = std::move(*item);
            }
            std::free(iterator);
            return object;
        }
        default:
            return std::nullopt;
    }
}

// XML never holds U+0000, raw or as a character reference; the property-list
// library would stop the process on a text or key with one inside.
bool holdsNullCharacter(std::string_view xml) {
    if (xml.find('\0') != std::string_view::npos) return true;
    for (size_t at = xml.find("&#"); at != std::string_view::npos; at = xml.find("&#", at + 2)) {
        size_t digits = at + 2;
        if (digits < xml.size() && (xml[digits] == 'x' || xml[digits] == 'X')) ++digits;
        size_t end = digits;
        while (end < xml.size() && xml[end] == '0') ++end;
        if (end > digits && end < xml.size() && xml[end] == ';') return true;
    }
    return false;
}

// Whether a list holds only dictionaries.
bool isListOfDictionaries(const nlohmann::json& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const auto& item) { return item.is_object(); });
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace

std::optional<nlohmann::json> parsePropertyListOutput(std::string_view output) {
    size_t start = output.find("<?xml");
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view bytes = output.substr(start);
    if (bytes.size() > std::numeric_limits<uint32_t>::max() || holdsNullCharacter(bytes)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    PlistHandle held(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    return toJson(root, 0);
}

std::vector<nlohmann::json> hdiutilSystemEntities(std::string_view output) {
    auto parsed = parsePropertyListOutput(output);
    if (!parsed) return {};
    auto found = parsed->find("system-entities");
    if (found == parsed->end() || !isListOfDictionaries(*found)) return {};
    return std::vector<nlohmann::json>(found->begin(), found->end());
}

std::optional<std::string> hdiutilDeviceEntry(const std::vector<nlohmann::json>& entities) {
    std::vector<std::string> devices;
    for (const auto& entity : entities) {
        auto found = entity.find("dev-entry");
        if (found != entity.end() && found->is_string()) devices.push_back(found->get<std::string>());
    }
    if (devices.empty()) return std::nullopt;
    return *std::min_element(devices.begin(), devices.end());
}

std::string lastOutputLine(std::string_view output) {
    const std::vector<std::string_view> lines = nonEmptyLines(output);
    return lines.empty() ? std::string() : std::string(lines.back());
}

std::vector<std::string> hdiutilAttachArguments(std::string_view imagePath, bool readOnly) {
    std::vector<std::string> arguments = {"attach", "-imagekey", "diskimage-class=CRawDiskImage", "-nomount"};
    if (readOnly) arguments.push_back("-readonly");
    arguments.push_back("-plist");
    arguments.emplace_back(imagePath);
    return arguments;
}

std::vector<std::string> extensionFailureLinesOfText(std::string_view log) {
    std::vector<std::string_view> lines = nonEmptyLines(log);
    size_t first = lines.size() > 40 ? lines.size() - 40 : 0;
    static constexpr std::string_view kMarkers[] = {"failed", "invalid", "error", "activate:", "mount:"};
    std::vector<std::string> kept;
    for (size_t i = first; i < lines.size(); ++i) {
        for (std::string_view marker : kMarkers) {
            if (lines[i].find(marker) != std::string_view::npos) {
                kept.emplace_back(lines[i]);
                break;
            }
        }
    }
    if (kept.size() > 3) kept.erase(kept.begin(), kept.end() - 3);
    return kept;
}

std::vector<std::string> extensionFailureLines(const std::string& logPath) {
    const std::optional<std::string> read = readSystemFile(logPath, SIZE_MAX);
    if (!read) return {};
    std::string text = *read;
    // A log that is no UTF-8 text yields nothing, as an unreadable one does.
    if (repairUtf8(text) != text) return {};
    return extensionFailureLinesOfText(text);
}

std::vector<LegacyCloudNamespaceMount> legacyCloudMounts(const std::vector<ExistingFSKitMount>& mounts,
                                                         std::string_view schemePrefix) {
    std::vector<LegacyCloudNamespaceMount> legacy;
    for (const ExistingFSKitMount& mount : mounts) {
        if (!mount.source.starts_with(schemePrefix)) continue;
        const std::string identifier = mount.source.substr(schemePrefix.size());
        if (identifier.size() != 36) continue;
        auto volumeID = Uuid::parse(identifier);
        if (!volumeID) continue;
        legacy.push_back({*volumeID, mount.mountPoint});
    }
    return legacy;
}

}  // namespace tessarine
