#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "engine/fsdrivers/fat/fat_chain.h"
#include "engine/fsdrivers/fat/fat_file.h"
#include "tests/engine/fsdrivers/fat/fat_images.h"

namespace fattest {
namespace {

std::unique_ptr<ImageVolume> unsyncedVolume(const std::string& image) {
    auto volume = std::make_unique<ImageVolume>(image);
    volume->syncOnFlush = false;  // every file operation syncs; the image needs no fsync
    return volume;
}

std::string pattern(unsigned seed, size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
    return bytes;
}

FATRESULT writeWhole(const std::string& path, const std::string& data) {
    FATFILE file;
    FATRESULT result = openPath(&file, path, FAT_WRITE | FAT_CREATE_ALWAYS);
    if (result != FAT_OK) return result;
    uint32_t done = 0;
    result = f_write(&file, data.data(), static_cast<uint32_t>(data.size()), &done);
    if (result == FAT_OK && done != data.size()) result = FAT_DENIED;
    FATRESULT closed = f_close(&file);
    return result != FAT_OK ? result : closed;
}

// Reads a file through requests of step bytes: a request that spans clusters
// and ends inside one must leave the file where the next one goes on.
std::string readInSteps(const std::string& path, uint32_t step) {
    FATFILE file;
    std::string data;
    if (openPath(&file, path, FAT_READ) != FAT_OK) return data;
    std::string piece(step, '\0');
    for (uint32_t done = 1; done != 0;) {
        done = 0;
        if (f_read(&file, piece.data(), step, &done) != FAT_OK) break;
        data.append(piece, 0, done);
    }
    f_close(&file);
    return data;
}

// Reads a file in pieces of step bytes in the order concurrent requests can
// arrive: each pair of pieces swapped, and every fifth piece read once more
// after a jump back. Every piece must land where its offset says.
std::string readOutOfOrder(const std::string& path, uint32_t step) {
    FATFILE file;
    if (openPath(&file, path, FAT_READ) != FAT_OK) return {};
    const uint64_t size = file.size, pieces = (size + step - 1) / step;
    std::string data(size, '\0');
    auto readPiece = [&](uint64_t k) {
        const uint64_t at = k * step;
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(step, size - at));
        uint32_t done = 0;
        std::string piece(want, '\0');
        EXPECT_EQ(f_seek(&file, at), FAT_OK);
        EXPECT_EQ(f_read(&file, piece.data(), want, &done), FAT_OK);
        EXPECT_EQ(done, want) << path << " at " << at;
        data.replace(at, want, piece);
    };
    for (uint64_t k = 0; k < pieces; k += 2) {
        if (k + 1 < pieces) readPiece(k + 1);
        readPiece(k);
        if (k % 5 == 4) readPiece(k / 2);
    }
    f_close(&file);
    return data;
}

std::string readWhole(const std::string& path, FATRESULT* status = nullptr) {
    FATFILE file;
    std::string data;
    FATRESULT result = openPath(&file, path, FAT_READ);
    if (result == FAT_OK) {
        data.resize(file.size);
        uint32_t done = 0;
        result = f_read(&file, data.data(), static_cast<uint32_t>(data.size()), &done);
        data.resize(done);
        f_close(&file);
    }
    if (status) *status = result;
    return data;
}

std::string mtype(const std::string& image, const std::string& path) {
    return run("MTOOLSRC=/dev/null mtype -i " + image + " '::" + path + "'");
}

// The Sleuth Kit's reading of a file on an exFAT image (mtools reads FAT
// only): fls names the file's metadata address, icat returns its bytes.
std::string icat(const std::string& image, const std::string& path) {
    std::istringstream listing(run("fls -r -p " + image));
    for (std::string line; std::getline(listing, line);) {
        size_t tab = line.find('\t'), colon = line.find(':'), space = line.find(' ');
        if (tab == std::string::npos || colon == std::string::npos || space == std::string::npos || colon < space ||
            line.substr(tab + 1) != path)
            continue;
        return run("icat " + image + " " + line.substr(space + 1, colon - space - 1));
    }
    ADD_FAILURE() << "fls does not list " << path;
    return {};
}

// Writes the same tree on any volume type: nested directories, a thousand
// files in one directory, and two files whose appends interleave so that
// their chains fragment. Returns path -> content.
std::map<std::string, std::string> writeTree(int thousand) {
    std::map<std::string, std::string> files;
    for (const char* directory : {"a", "a/b", "a/b/c", "many"}) EXPECT_EQ(call(f_makedir, directory), FAT_OK);
    EXPECT_EQ(call(f_makedir, "a/b"), FAT_EXISTS);
    files["a/b/c/deep file.txt"] = pattern(1, 3000);
    files["a/Top Level.dat"] = pattern(2, 1);
    for (int i = 0; i < thousand; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/f%04d.txt", i);
        files[name] = pattern(100 + i, 40 + i % 600);
    }
    for (const auto& [path, data] : files) EXPECT_EQ(writeWhole(path, data), FAT_OK) << path;

    FATFILE first, second;
    EXPECT_EQ(openPath(&first, "a/fragmented one.bin", FAT_WRITE | FAT_CREATE_NEW), FAT_OK);
    EXPECT_EQ(openPath(&second, "a/fragmented two.bin", FAT_WRITE | FAT_CREATE_NEW), FAT_OK);
    std::string one, two;
    for (unsigned round = 0; round < 12; ++round) {
        std::string a = pattern(round * 2 + 7, 700 + round * 300), b = pattern(round * 2 + 8, 5000);
        uint32_t done = 0;
        EXPECT_EQ(f_write(&first, a.data(), static_cast<uint32_t>(a.size()), &done), FAT_OK);
        EXPECT_EQ(f_write(&second, b.data(), static_cast<uint32_t>(b.size()), &done), FAT_OK);
        one += a, two += b;
    }
    EXPECT_EQ(f_close(&first), FAT_OK);
    EXPECT_EQ(f_close(&second), FAT_OK);
    files["a/fragmented one.bin"] = one;
    files["a/fragmented two.bin"] = two;
    return files;
}

TEST(FatFiles, DriverWrittenTreePassesFsckAndMtypeReadsTheSameBytes) {
    TempDir dir;
    struct Case {
        const char* mkfs;
        const char* size;
        int files;
    };
    for (const Case& c :
         {Case{"-F 12 -s 2", "4M", 200}, Case{"-F 16 -s 1", "12M", 1000}, Case{"-F 32 -s 1", "40M", 1000}}) {
        SCOPED_TRACE(c.mkfs);
        std::string image = dir.file("tree.img");
        std::filesystem::remove(image);
        mustRun(std::string("truncate -s ") + c.size + " " + image + " && mkfs.fat " + c.mkfs + " " + image);
        std::map<std::string, std::string> files;
        {
            MountedDrive drive(unsyncedVolume(image));
            ASSERT_EQ(drive.result, FAT_OK);
            files = writeTree(c.files);
        }
        int status = 0;
        std::string fsck = run("fsck.fat -n " + image, &status);
        EXPECT_EQ(status, 0) << fsck;
        for (const char* path : {"a/b/c/deep file.txt", "a/Top Level.dat", "a/fragmented one.bin",
                                 "a/fragmented two.bin", "many/f0000.txt", "many/f0199.txt"})
            EXPECT_TRUE(mtype(image, path) == files[path]) << path;
        std::string listing = run("MTOOLSRC=/dev/null mdir -b -i " + image + " ::/many");
        EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), c.files);
        MountedDrive drive(unsyncedVolume(image));
        for (const auto& [path, data] : files) EXPECT_TRUE(readWhole(path) == data) << path;
        for (uint32_t step : {1536u, 2560u, 4608u})
            for (const char* path : {"a/fragmented one.bin", "a/fragmented two.bin", "a/b/c/deep file.txt"}) {
                EXPECT_TRUE(readInSteps(path, step) == files[path]) << path << " in steps of " << step;
                EXPECT_TRUE(readOutOfOrder(path, step) == files[path]) << path << " out of order, " << step;
            }
    }
}

// A read that the disk fails leaves the file where it was: the same read
// once the disk answers again gives the bytes at that offset, not those of
// the next cluster.
TEST(FatFiles, AReadTheDiskFailedCanBeRepeated) {
    TempDir dir;
    const std::string image = dir.file("failing.img");
    mustRun("truncate -s 12M " + image + " && mkfs.fat -F 16 -s 4 " + image);
    MountedDrive drive(unsyncedVolume(image));
    ASSERT_EQ(drive.result, FAT_OK);
    const uint32_t cluster = 4 * 512;
    const std::string data = pattern(17, 16 * cluster);
    ASSERT_EQ(writeWhole("failing.bin", data), FAT_OK);
    struct Row {
        const char* what;
        uint32_t before;  // read first, up to a cluster's start
        uint32_t length;  // the read that fails, then succeeds
    };
    const Row rows[] = {
        {"whole clusters", 3 * cluster, 4 * cluster},
        {"part of a sector", 5 * cluster, 100},
        {"from the start", 0, cluster},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FATFILE file;
        ASSERT_EQ(openPath(&file, "failing.bin", FAT_READ), FAT_OK);
        std::string piece(std::max(row.before, row.length), '\0');
        uint32_t done = 0;
        if (row.before) {
            ASSERT_EQ(f_read(&file, piece.data(), row.before, &done), FAT_OK);
        }
        for (uint64_t sector = 0; sector < fileSectors(image); ++sector) drive.volume().failingReads.insert(sector);
        EXPECT_NE(f_read(&file, piece.data(), row.length, &done), FAT_OK);
        drive.volume().failingReads.clear();
        // Asked again where the failed read left the file, then after a seek.
        ASSERT_EQ(f_read(&file, piece.data(), row.length, &done), FAT_OK);
        EXPECT_EQ(done, row.length);
        EXPECT_TRUE(piece.compare(0, row.length, data, row.before, row.length) == 0);
        ASSERT_EQ(f_seek(&file, row.before), FAT_OK);
        ASSERT_EQ(f_read(&file, piece.data(), row.length, &done), FAT_OK);
        EXPECT_EQ(done, row.length);
        EXPECT_TRUE(piece.compare(0, row.length, data, row.before, row.length) == 0);
        f_close(&file);
    }
}

// On a volume nothing writes to, a walk to a file reads each directory it
// passes once: once the folder's files were read, reading them again costs
// the read of their own data alone. A directory the disk fails to give is an
// error, and the same walk succeeds once the disk answers again.
TEST(FatFiles, ReadOnlyWalksReadEachDirectoryOnce) {
    TempDir dir;
    for (const char* format : {"mkfs.fat -F 32 -s 1", "mkfs.exfat"}) {
        SCOPED_TRACE(format);
        const std::string image = dir.file("walks.img");
        std::filesystem::remove(image);
        mustRun(std::string("truncate -s 40M ") + image + " && " + format + " " + image);
        constexpr int kFiles = 40;
        auto pathOf = [](const char* folder, int i) { return std::string(folder) + "/file " + std::to_string(i); };
        {
            MountedDrive drive(unsyncedVolume(image));
            ASSERT_EQ(drive.result, FAT_OK);
            for (const char* directory : {"a", "a/b", "a/c"}) ASSERT_EQ(call(f_makedir, directory), FAT_OK);
            for (int i = 0; i < kFiles; ++i) {
                ASSERT_EQ(writeWhole(pathOf("a/b", i), pattern(i, 300)), FAT_OK);
                ASSERT_EQ(writeWhole(pathOf("a/c", i), pattern(1000 + i, 300)), FAT_OK);
            }
        }
        MountedDrive drive(std::make_unique<ImageVolume>(image, false));
        ASSERT_EQ(drive.result, FAT_OK);
        for (int round = 0; round < 2; ++round) {
            const uint64_t before = drive.volume().reads;
            for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(readWhole(pathOf("a/b", i)) == pattern(i, 300)) << i;
            if (round == 1) {
                EXPECT_EQ(drive.volume().reads - before, uint64_t(kFiles));
            }
        }

        for (uint64_t sector = 0; sector < fileSectors(image); ++sector) drive.volume().failingReads.insert(sector);
        FATRESULT status = FAT_OK;
        EXPECT_TRUE(readWhole(pathOf("a/c", 0), &status).empty());
        EXPECT_EQ(status, FAT_DISK_ERROR);
        drive.volume().failingReads.clear();
        for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(readWhole(pathOf("a/c", i)) == pattern(1000 + i, 300)) << i;
    }
}

// The sectors a read-only volume's file gives for a read without the locks
// hold exactly that read's bytes: in the first cluster of any file, anywhere
// in an exFAT file whose clusters follow one another, and nowhere past the
// first cluster of a fragmented one or on a volume that may change.
TEST(FatFiles, DataRunsGiveTheBytesAReadWouldGive) {
    TempDir dir;
    const std::string image = dir.file("runs.img");
    mustRun("truncate -s 16M " + image + " && mkfs.exfat " + image);
    const std::string contiguous = pattern(21, 150000);
    std::string fragmented;
    {
        MountedDrive drive(unsyncedVolume(image));
        ASSERT_EQ(drive.result, FAT_OK);
        ASSERT_EQ(writeWhole("contiguous.bin", contiguous), FAT_OK);
        FATFILE first, second;
        ASSERT_EQ(openPath(&first, "fragmented.bin", FAT_WRITE | FAT_CREATE_NEW), FAT_OK);
        ASSERT_EQ(openPath(&second, "other.bin", FAT_WRITE | FAT_CREATE_NEW), FAT_OK);
        for (unsigned round = 0; round < 8; ++round) {
            const std::string a = pattern(30 + round, 5000), b = pattern(40 + round, 5000);
            uint32_t done = 0;
            ASSERT_EQ(f_write(&first, a.data(), uint32_t(a.size()), &done), FAT_OK);
            ASSERT_EQ(f_write(&second, b.data(), uint32_t(b.size()), &done), FAT_OK);
            fragmented += a;
        }
        ASSERT_EQ(f_close(&first), FAT_OK);
        ASSERT_EQ(f_close(&second), FAT_OK);
        FATFILE file;
        ASSERT_EQ(openPath(&file, "contiguous.bin", FAT_READ), FAT_OK);
        uint64_t sector = 0, sectors = 0;
        EXPECT_FALSE(f_datarun(&file, 100, &sector, &sectors));  // the volume may change
        f_close(&file);
    }
    MountedDrive drive(std::make_unique<ImageVolume>(image, false));
    ASSERT_EQ(drive.result, FAT_OK);
    struct Row {
        const char* path;
        const std::string& bytes;
        uint64_t offset;
        uint32_t length;
        bool run;
    };
    const uint32_t cluster = drive.fs.clusterSectors * 512;
    const Row rows[] = {
        {"contiguous.bin", contiguous, 0, uint32_t(contiguous.size()), true},
        {"contiguous.bin", contiguous, 70001, 30000, true},
        {"fragmented.bin", fragmented, 10, cluster - 10, true},
        {"fragmented.bin", fragmented, 0, cluster + 1, false},
        {"fragmented.bin", fragmented, cluster, 100, false},
        {"contiguous.bin", contiguous, contiguous.size() - 10, 11, false},  // past the end
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " @" + std::to_string(row.offset) + "+" + std::to_string(row.length));
        FATFILE file;
        ASSERT_EQ(openPath(&file, row.path, FAT_READ), FAT_OK);
        ASSERT_EQ(f_seek(&file, row.offset), FAT_OK);
        uint64_t sector = 0, sectors = 0;
        ASSERT_EQ(f_datarun(&file, row.length, &sector, &sectors), row.run);
        f_close(&file);
        if (!row.run) continue;
        std::string read(sectors * 512, '\0');
        ASSERT_EQ(drive.volume().readSectors(sector, read.data(), sectors), 0);
        EXPECT_TRUE(read.compare(row.offset % 512, row.length, row.bytes, row.offset, row.length) == 0);
    }
}

TEST(FatFiles, ExfatTreePassesFsckAndIcatReadsTheSameBytes) {
    TempDir dir;
    std::string image = dir.file("tree.img");
    mustRun("truncate -s 16M " + image + " && mkfs.exfat " + image);
    std::map<std::string, std::string> files;
    {
        MountedDrive drive(unsyncedVolume(image));
        ASSERT_EQ(drive.result, FAT_OK);
        files = writeTree(1000);
    }
    int status = 0;
    std::string fsck = run("fsck.exfat -n " + image, &status);
    EXPECT_EQ(status, 0) << fsck;
    for (const char* path : {"a/b/c/deep file.txt", "a/Top Level.dat", "a/fragmented one.bin", "a/fragmented two.bin",
                             "many/f0000.txt", "many/f0999.txt"})
        EXPECT_TRUE(icat(image, path) == files[path]) << path;
    MountedDrive drive(unsyncedVolume(image));
    for (const auto& [path, data] : files) EXPECT_TRUE(readWhole(path) == data) << path;
    // One piece of many clusters: a contiguous file, found without the chain.
    files["a/contiguous.bin"] = pattern(9, 150000);
    ASSERT_EQ(writeWhole("a/contiguous.bin", files["a/contiguous.bin"]), FAT_OK);
    for (uint32_t step : {1536u, 2560u, 4608u})
        for (const char* path :
             {"a/fragmented one.bin", "a/fragmented two.bin", "a/b/c/deep file.txt", "a/contiguous.bin"}) {
            EXPECT_TRUE(readInSteps(path, step) == files[path]) << path << " in steps of " << step;
            EXPECT_TRUE(readOutOfOrder(path, step) == files[path]) << path << " out of order, " << step;
        }
    // Written in one piece, a file needs no FAT chain; the interleaved ones got theirs.
    FATFILE file;
    ASSERT_EQ(openPath(&file, "a/contiguous.bin", FAT_READ), FAT_OK);
    EXPECT_EQ(file.chainState, kChainContiguous);
    EXPECT_EQ(f_close(&file), FAT_OK);
    ASSERT_EQ(openPath(&file, "a/fragmented one.bin", FAT_READ), FAT_OK);
    EXPECT_EQ(file.chainState, kChainInFat);
    EXPECT_EQ(f_close(&file), FAT_OK);
    std::vector<Listed> listed;
    ASSERT_EQ(listDirectory(drive, "many", &listed), FAT_OK);
    EXPECT_EQ(listed.size(), 1000u);
}

// A file of 5 GiB made by seeking on a sparse image: the new clusters are
// allocated but never written (they lie past the valid length and read as
// zeros), positions past 4 GiB work, and fsck.exfat accepts the volume.
TEST(FatFiles, ExfatFileGrownPastFourGibByASeek) {
    TempDir dir;
    std::string image = dir.file("sparse.img");
    mustRun("truncate -s 6G " + image + " && mkfs.exfat " + image);
    const uint64_t size = (5ULL << 30) + 123;
    const std::string head = "the first bytes";
    {
        MountedDrive drive(unsyncedVolume(image));
        ASSERT_EQ(drive.result, FAT_OK);
        FATFILE file;
        ASSERT_EQ(openPath(&file, "big.bin", FAT_WRITE | FAT_READ | FAT_CREATE_NEW), FAT_OK);
        uint32_t done = 0;
        ASSERT_EQ(f_write(&file, head.data(), static_cast<uint32_t>(head.size()), &done), FAT_OK);
        ASSERT_EQ(f_seek(&file, size), FAT_OK);
        EXPECT_EQ(file.position, size);
        EXPECT_EQ(file.size, size);
        ASSERT_EQ(f_close(&file), FAT_OK);
    }
    int status = 0;
    std::string fsck = run("fsck.exfat -n " + image, &status);
    EXPECT_EQ(status, 0) << fsck;
    struct stat facts {};
    ASSERT_EQ(::stat(image.c_str(), &facts), 0);
    EXPECT_LT(facts.st_blocks * 512, 64LL << 20);  // still sparse: nothing of the file was written

    MountedDrive drive(unsyncedVolume(image));
    FATFILE file;
    ASSERT_EQ(openPath(&file, "big.bin", FAT_READ), FAT_OK);
    EXPECT_EQ(file.size, size);
    std::string data(head.size(), '?');
    uint32_t done = 0;
    ASSERT_EQ(f_read(&file, data.data(), static_cast<uint32_t>(data.size()), &done), FAT_OK);
    EXPECT_EQ(data, head);
    ASSERT_EQ(f_seek(&file, (4ULL << 30) + 1000), FAT_OK);
    EXPECT_EQ(file.position, (4ULL << 30) + 1000);
    std::string zeros(4096, '?');
    ASSERT_EQ(f_read(&file, zeros.data(), 4096, &done), FAT_OK);
    EXPECT_EQ(done, 4096u);
    EXPECT_EQ(zeros, std::string(4096, '\0'));
    ASSERT_EQ(f_seek(&file, size + 100), FAT_OK);  // read-only: stops at the end
    EXPECT_EQ(file.position, size);
    EXPECT_EQ(f_close(&file), FAT_OK);
}

}  // namespace
}  // namespace fattest
