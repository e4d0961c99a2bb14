#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/contracts/drive_table.h"
#include "engine/fsdrivers/exfat/iexfatfs.h"
#include "tests/engine/fsdrivers/fat/fat_images.h"
#include "tests/support/regex_text.h"

// Helpers of the tests that go through the FAT/exFAT adapter, as a container does.
namespace fattest {

// A FAT/exFAT file system mounted on the first free drive slot, as a container mounts it.
class Mounted {
public:
    explicit Mounted(const std::string& image, bool writable = true)
        : volume(std::make_unique<ImageVolume>(image, writable)), fs(volume.get()) {
        volume->syncOnFlush = false;
        fs.driveIndex = driveTableFirstFree();
        result = fs.mountFS();
    }
    ~Mounted() { fs.unMountFSSave(); }

    std::unique_ptr<ImageVolume> volume;
    iExFATFS fs;
    int32_t result;
};

inline std::string readAll(iFileObject* file) {
    std::string data(file->getSize(nullptr), '\0');
    int32_t done = 0;
    EXPECT_EQ(file->read(data.data(), static_cast<uint32_t>(data.size()), &done), 0);
    data.resize(static_cast<size_t>(done));
    return data;
}

struct Entry {
    std::string name;
    uint64_t size;
    bool directory;
    bool operator==(const Entry& other) const {
        return name == other.name && size == other.size && directory == other.directory;
    }
};

// What mdir -a shows of a directory: long name, else the short name as shown.
inline std::vector<Entry> mdirEntries(const std::string& image, const std::string& directory) {
    std::vector<Entry> entries;
    std::istringstream lines(run("MTOOLSRC=/dev/null mdir -a -i " + image + " ::" + directory));
    // The short name's columns count characters, which UTF-8 may spell in several bytes.
    const std::string rest = R"(^ +(<DIR>|\d+) +\d{4}-\d\d-\d\d +\d+:\d\d(?:  (.*)| ?)$)";
    auto trim = [](std::string text) { return text.substr(0, text.find_last_not_of(' ') + 1); };
    for (std::string text; std::getline(lines, text);) {
        std::vector<uint16_t> units = utf16(text);
        if (units.size() < 13 || units[8] != ' ') continue;
        units[8] = 0;
        std::string body = trim(utf8(units.data()));
        std::vector<uint16_t> extensionUnits(units.begin() + 9, units.begin() + 12);
        extensionUnits.push_back(0);
        std::string extension = trim(utf8(extensionUnits.data()));
        auto m = tessarine::test::regexMatch(utf8(units.data() + 12), rest);
        if (!m || body.empty()) continue;
        if (body == "." || body == "..") continue;
        std::string name = (*m)[2] ? *(*m)[2] : extension.empty() ? body : body + "." + extension;
        bool directory = *(*m)[1] == "<DIR>";
        entries.push_back({name, directory ? 0 : std::stoull(*(*m)[1]), directory});
    }
    return entries;
}

inline std::vector<Entry> listEntries(iFileSystem& fs, const std::string& directory) {
    std::vector<Entry> entries;
    iDirectoryObject* search = fs.findOpenTracked(directory.c_str(), "*");
    EXPECT_NE(search, nullptr) << directory;
    if (!search) return entries;
    while (fs.findNextFile(search))
        entries.push_back({search->getFileName(), search->getFileSize(), search->isDirectory()});
    fs.findCloseTracked(search);
    return entries;
}

}  // namespace fattest
