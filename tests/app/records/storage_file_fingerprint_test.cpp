/*
 * Checks that a storage file's fingerprint depends on bytes 64 to 4095 and, below 4096 bytes, on
 * the length. Known values come first, then oracleFingerprint recomputes others with the system's
 * sha256sum, and further tests change single bytes or provoke errors.
 */
#include "app/records/storage_file_fingerprint.h"
#include "records_test_support.h"

namespace tessarine {
namespace {

using namespace recordstest;

std::string fingerprintOf(const std::string& path) { return StorageFileFingerprint(path).identifier().text(); }

// sha256sum of the head with its first 64 bytes zeroed (one zero byte for an
// empty file), as an upper-case UUID.
std::string oracleFingerprint(const RecordsScratch& folder, Bytes head) {
    if (head.size() > 4096) head.resize(4096);
    // Must come before the fill, which then has a byte to clear; a one-byte file therefore hashes
    // like an empty one.
    if (head.empty()) head.push_back(0);
    std::fill(head.begin(), head.begin() + std::min<size_t>(64, head.size()), 0);
    const std::string path = folder.write("oracle.bin", head);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return "";
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        execl("/usr/bin/sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
        // Reached just when execl fails; _exit leaves without running the test process's exit
        // handlers in the child.
        _exit(127);
    }
    // While the parent holds a write end, read would not report the end of the output and the loop
    // would hang.
    close(pipeEnds[1]);
    std::string output;
    char buffer[256];
    ssize_t count;
    while ((count = read(pipeEnds[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(count));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The first 32 hex digits are 16 bytes, the size of a UUID; the rest of the digest is dropped.
    std::string hex = output.substr(0, 32);
    for (char& c : hex) c = char(toupper(c));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

TEST(StorageFileFingerprintTest, KnownValuesAndTheOracle) {
    RecordsScratch folder;
    EXPECT_EQ(fingerprintOf(folder.write("empty", {})), "6E340B9C-FFB3-7A98-9CA5-44E6BB780A2C");
    // The pattern does not matter: all 64 bytes are zeroed before hashing.
    EXPECT_EQ(fingerprintOf(folder.write("64", patternBytes(64, 9))), "F5A5FD42-D16A-2030-2798-EF6ED309979B");
    EXPECT_EQ(fingerprintOf(folder.write("zeros", Bytes(10000, 0))), "AD7FACB2-586F-C6E9-66C0-04D7D1D16B02");
    // The lengths lie on both sides of the limits 64 and 4096.
    for (const size_t length : {1, 63, 65, 4095, 4096, 4097, 70000}) {
        SCOPED_TRACE(length);
        const Bytes contents = patternBytes(length, uint8_t(length));
        EXPECT_EQ(fingerprintOf(folder.write("file", contents)), oracleFingerprint(folder, contents));
    }
}

TEST(StorageFileFingerprintTest, OnlyBytes64To4096Count) {
    RecordsScratch folder;
    Bytes contents = patternBytes(9000, 3);
    const std::string original = fingerprintOf(folder.write("a", contents));
    Bytes changed = contents;
    // Offset 5000 lies past the head, offset 10 within the zeroed part, and the new length shows
    // only beyond 4096.
    changed[5000] ^= 0xFF;
    changed[10] ^= 0xFF;
    changed.resize(12000, 7);
    EXPECT_EQ(fingerprintOf(folder.write("b", changed)), original);
    changed[100] ^= 0xFF;
    EXPECT_NE(fingerprintOf(folder.write("c", changed)), original);
    Bytes shortFile = patternBytes(1000, 3);
    const std::string shortPrint = fingerprintOf(folder.write("d", shortFile));
    // A short file is not padded: 1000 and 1001 bytes differ even though the added byte is zero.
    shortFile.push_back(0);
    EXPECT_NE(fingerprintOf(folder.write("d", shortFile)), shortPrint);
}

TEST(StorageFileFingerprintTest, FailuresAndTheMainThread) {
    RecordsScratch folder;
    EXPECT_EQ(outcomeOf([&] { StorageFileFingerprint(folder.path() + "/missing"); }), ENOENT);
    EXPECT_NE(outcomeOf([&] { StorageFileFingerprint(folder.path()); }), 0);
    const std::string file = folder.write("file", patternBytes(100));
    AsMainThreadHere main;
    // A missing file proves the refusal comes before the open.
    EXPECT_EQ(outcomeOf([&] { StorageFileFingerprint(folder.path() + "/missing"); }), EDEADLK);
    // Braces are needed, since StorageFileFingerprint(file); would declare a variable named file.
    EXPECT_EQ(outcomeOf([&] { StorageFileFingerprint{file}; }), EDEADLK);
}

}  // namespace
}  // namespace tessarine
