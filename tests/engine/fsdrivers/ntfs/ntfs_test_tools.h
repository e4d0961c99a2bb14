#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ntfs_test {

// Temporary folders and the Debian NTFS tools that make and check fixtures.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Runs a shell command; returns its exit status and fills `output` with
// standard output and error together.
int runCommand(const std::string& command, std::string* output = nullptr);

// Quotes one shell argument.
std::string shellQuote(const std::string& text);

// Makes a sparse image of `megabytes` MiB holding one NTFS file system that
// starts at `offsetSectors` and spans `sectors` sectors (0: to the end).
bool makeNtfs(const std::string& image, int megabytes, uint64_t offsetSectors = 0, uint64_t sectors = 0);

// Copies a host file into the NTFS image at `offset` bytes, to `target`.
bool ntfsCopyIn(const std::string& image, const std::string& source, const std::string& target);

bool writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// Where the first records of the MFT and of its mirror lie in a whole-volume image.
struct MftPlace {
    int64_t mft;
    int64_t mirror;
};
MftPlace mftPlace(const std::string& image);

// Overwrites `length` bytes of an image at `offset`.
void patch(const std::string& image, int64_t offset, const void* bytes, size_t length);

}  // namespace ntfs_test
