#include "platform/disks/disk_image_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/disks/block_devices.h"
#include "platform/files/volume_facts.h"
#include "platform/text/utf8_repair.h"

namespace tessarine {
namespace {

constexpr size_t kMaximumAttributeBytes = 65536;

[[noreturn]] void fail(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// A whole sysfs or proc file; none with errno set when it cannot be read.
std::optional<std::string> readWhole(const std::string& path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, size_t(got));
        if (text.size() > limit) {
            ::close(fd);
            errno = EFBIG;
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// The number after `prefix` in `name` when the rest is all digits.
std::optional<unsigned> numberAfter(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The names in a folder that are `prefix` and a number, by number.
std::vector<std::pair<unsigned, std::string>> numberedEntries(const std::string& folder, std::string_view prefix,
                                                              bool required) {
    std::vector<std::pair<unsigned, std::string>> entries;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) {
        if (required) fail(errno, "cannot read " + folder);
        return entries;
    }
    while (const dirent* entry = ::readdir(directory)) {
        if (auto number = numberAfter(entry->d_name, prefix)) entries.emplace_back(*number, entry->d_name);
    }
    ::closedir(directory);
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The first mount of each device number, in mount-table order.
std::map<uint64_t, std::string> mountPointsByDevice(const std::string& mountInfoPath) {
    const auto text = readWhole(mountInfoPath, SIZE_MAX);
    if (!text) fail(errno, "cannot read " + mountInfoPath);
    std::map<uint64_t, std::string> points;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (auto mount = parseMountInfoLine(line))
            points.emplace(makedev(mount->major, mount->minor), std::move(mount->mountPoint));
    }
    return points;
}

std::optional<std::string> mountPointOf(const std::map<uint64_t, std::string>& points, uint64_t device) {
    const auto found = points.find(device);
    if (found == points.end()) return std::nullopt;
    return found->second;
}

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

plist_t textNode(const std::string& text) { return plist_new_string(repairUtf8(text).c_str()); }

}  // namespace

std::vector<LoopImage> attachedLoopImages(const DiskImageToolContext& context) {
    const auto points = mountPointsByDevice(context.mountInfoPath);
    std::vector<LoopImage> images;
    for (const auto& [number, name] : numberedEntries(context.sysBlockRoot, "loop", true)) {
        const std::string folder = context.sysBlockRoot + "/" + name;
        // The "loop" attributes exist only while a file is attached.
        LoopImage image;
        image.device = "/dev/" + name;
        if (auto backing = readWhole(folder + "/loop/backing_file", kMaximumAttributeBytes)) {
            if (!backing->empty() && backing->back() == '\n') backing->pop_back();
            image.backingFile = std::move(*backing);
        } else if (errno == ENOENT) {
            continue;
        }
        const auto readOnly = readWhole(folder + "/ro", kMaximumAttributeBytes);
        const auto whole = blockDeviceNamed(name, context.sysBlockRoot);
        if (!readOnly || !whole) continue;  // detached meanwhile
        image.readOnly = readOnly->starts_with("1");
        image.entities.push_back({image.device, mountPointOf(points, whole->device)});
        for (const auto& [partition, partitionName] : numberedEntries(folder, name + "p", false)) {
            const auto entry = blockDeviceNamed(partitionName, folder);
            if (!entry || entry->wholeDisk) continue;
            image.entities.push_back({"/dev/" + partitionName, mountPointOf(points, entry->device)});
        }
        images.push_back(std::move(image));
    }
    return images;
}

std::string diskImageInfoPropertyList(const std::vector<LoopImage>& images) {
    std::unique_ptr<void, PlistFree> root(plist_new_dict());
    plist_t list = plist_new_array();
    for (const LoopImage& image : images) {
        plist_t item = plist_new_dict();
        if (image.backingFile) plist_dict_set_item(item, "image-path", textNode(*image.backingFile));
        plist_dict_set_item(item, "writeable", plist_new_bool(!image.readOnly));
        plist_t entities = plist_new_array();
        for (const LoopImageEntity& entity : image.entities) {
            plist_t node = plist_new_dict();
            plist_dict_set_item(node, "dev-entry", textNode(entity.device));
            if (entity.mountPoint) plist_dict_set_item(node, "mount-point", textNode(*entity.mountPoint));
            plist_array_append_item(entities, node);
        }
        plist_dict_set_item(item, "system-entities", entities);
        plist_array_append_item(list, item);
    }
    plist_dict_set_item(root.get(), "images", list);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) throw std::bad_alloc();
    std::string text(xml, length);
    plist_to_xml_free(xml);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

DiskToolAnswer runDiskImageTool(const std::vector<std::string>& arguments, const DiskImageToolContext& context) {
    if (arguments != std::vector<std::string>{"info", "-plist"}) return {1, "hdiutil: usage: hdiutil info -plist"};
    try {
        return {0, diskImageInfoPropertyList(attachedLoopImages(context))};
    } catch (const std::exception& error) {
        return {1, std::string("hdiutil: info failed - ") + error.what()};
    }
}

}  // namespace tessarine
