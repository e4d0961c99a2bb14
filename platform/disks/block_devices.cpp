/*
 * Reads a block device's number, kind and disk sequence from sysfs attribute files, and the
 * sequence of an open device by ioctl. blockDeviceNamed gives an entry when the name, the number
 * and the partition test all hold; the sequence alone may be missing.
 */
#include "platform/disks/block_devices.h"
#include "platform/files/path_names.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>

namespace tessarine {
namespace {

std::optional<std::string> readAttribute(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    return line;
}

template <class T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "8" gives 8, while "8x", " 8" and "" give none. getline has
    // already removed the newline, which would fail here too.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<BlockDeviceEntry> blockDeviceNamed(std::string_view name, const std::string& root) {
    // Checked before the name is put in a path, so that it cannot lead out of `root`.
    if (!isSingleComponentName(name)) return std::nullopt;
    const std::string folder = root + "/" + std::string(name);
    const auto dev = readAttribute(folder + "/dev");
    if (!dev) return std::nullopt;
    const size_t colon = dev->find(':');
    if (colon == std::string::npos) return std::nullopt;
    // "259:3" gives major 259 and minor 3.
    const auto major = decimal<unsigned>(std::string_view(*dev).substr(0, colon));
    const auto minor = decimal<unsigned>(std::string_view(*dev).substr(colon + 1));
    if (!major || !minor) return std::nullopt;

    BlockDeviceEntry entry;
    entry.name = std::string(name);
    entry.device = makedev(*major, *minor);
    struct stat status {};
    // ENOENT alone proves a whole disk; after another error the kind is unknown, so there is no
    // entry.
    if (::stat((folder + "/partition").c_str(), &status) == 0)
        entry.wholeDisk = false;
    else if (errno == ENOENT)
        entry.wholeDisk = true;
    else
        return std::nullopt;
    if (const auto sequence = readAttribute(folder + "/diskseq")) entry.diskSequence = decimal<uint64_t>(*sequence);
    return entry;
}

}  // namespace tessarine

namespace tessarine {

std::optional<uint64_t> diskSequenceOfDescriptor(int fd) noexcept {
    uint64_t sequence = 0;
    if (::ioctl(fd, BLKGETDISKSEQ, &sequence) != 0 || sequence == 0) return std::nullopt;
    return sequence;
}

}  // namespace tessarine
