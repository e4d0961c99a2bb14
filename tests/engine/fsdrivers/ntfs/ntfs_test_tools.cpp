/*
 * Builds NTFS images for tests by running command-line tools through the shell and editing image
 * bytes directly. The image helpers put paths through shellQuote and pass the finished command to
 * runCommand, whose exit status becomes their bool result. A test usually makes an image inside a
 * TempDir, copies host files into it, then uses mftPlace to find the byte offsets that patch can
 * overwrite.
 */
#include "tests/engine/fsdrivers/ntfs/ntfs_test_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ntfs_test {

TempDir::TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/ntfs-test-XXXXXX";
    // mkdtemp replaces the X characters inside pattern itself. If it fails, dir_ stays empty and
    // the destructor removes nothing.
    if (mkdtemp(pattern.data())) dir_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    // A quote cannot be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Returns -1 when the pipe cannot be opened or the shell did not exit normally, for example after
// a signal. The redirection is appended to the text, so in a compound command it covers the last
// part only.
int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    // The output is read to its end before this wait, so a command that prints a lot cannot block
    // on a full pipe.
    const int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool makeNtfs(const std::string& image, int megabytes, uint64_t offsetSectors, uint64_t sectors) {
    std::string cmd = "truncate -s " + std::to_string(megabytes) + "M " + shellQuote(image);
    if (runCommand(cmd) != 0) return false;
    if (offsetSectors == 0 && sectors == 0) {
        return runCommand("mkntfs -F -f -Q -q -s 512 " + shellQuote(image)) == 0;
    }
    // mkntfs formats a file from its start, so format a scratch file and place it.
    const std::string part = image + ".part";
    // One MiB is 2048 sectors of 512 bytes. A 64 MiB image with the volume at sector 2048 leaves
    // 131072 - 2048 = 129024 sectors.
    const uint64_t count = sectors ? sectors : static_cast<uint64_t>(megabytes) * 2048 - offsetSectors;
    if (runCommand("truncate -s " + std::to_string(count * 512) + " " + shellQuote(part)) != 0) return false;
    if (runCommand("mkntfs -F -f -Q -q -s 512 -p " + std::to_string(offsetSectors) + " " + shellQuote(part)) != 0) {
        return false;
    }
    // seek counts in bs units, so the offset stays in sectors. notrunc keeps the image bytes
    // outside the volume, and sparse skips blocks of zeros.
    const bool placed = runCommand("dd if=" + shellQuote(part) + " of=" + shellQuote(image) + " bs=512 seek=" +
                                   std::to_string(offsetSectors) + " conv=notrunc,sparse status=none") == 0;
    std::filesystem::remove(part);
    return placed;
}

bool ntfsCopyIn(const std::string& image, const std::string& source, const std::string& target) {
    return runCommand("ntfscp -f -q " + shellQuote(image) + " " + shellQuote(source) + " " + shellQuote(target)) == 0;
}

bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

MftPlace mftPlace(const std::string& image) {
    std::vector<uint8_t> boot(512);
    const int fd = open(image.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, boot.data(), boot.size(), 0), 512);
    close(fd);
    // Bytes 11 and 12 hold the sector size in little-endian order and byte 13 the sectors per
    // cluster. With 512 and 8 a cluster is 4096 bytes, so an MFT at cluster 4 starts at byte
    // 16384.
    const int64_t cluster = int64_t{boot[11] | (boot[12] << 8)} * boot[13];
    int64_t mftLcn = 0;
    int64_t mirrorLcn = 0;
    memcpy(&mftLcn, boot.data() + 48, 8);
    memcpy(&mirrorLcn, boot.data() + 56, 8);
    return {mftLcn * cluster, mirrorLcn * cluster};
}

// The assertions return from this function only, so a calling test goes on after a failure unless
// it checks for one.
void patch(const std::string& image, int64_t offset, const void* bytes, size_t length) {
    const int fd = open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, length, offset), static_cast<ssize_t>(length));
    close(fd);
}

}  // namespace ntfs_test
