#pragma once

// A container holding an NTFS volume made by mkntfs, for the tests of the
// read-only NTFS inspection and of its live binding, and the process's open
// descriptors, which the inspection must leave as it found them.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/interface/sources/storage_source_access.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

inline constexpr char kInspectionPassword[] = "ntfs inspection";

inline std::set<std::string> inspectionDescriptors() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        names.insert(entry.path().filename().string());
    return names;
}

// Healthy, or with the root directory's MFT record marked bad ("BAAD") as a
// failed write leaves it.
class NTFSInspectionContainer {
public:
    NTFSInspectionContainer(const TemporaryFolder& folder, bool damaged) : image_(folder.file("ntfs.img")) {
        if (runProgram({"truncate", "-s", "8M", image_}) != 0 ||
            runProgram({"mkntfs", "-F", "-q", "-Q", "-s", "512", image_}) != 0)
            throw std::runtime_error("mkntfs");
        if (damaged) markRootRecordBad();
        container_ = std::make_unique<PlaintextContainer>(
            folder.file("ntfs.tvc"), kContainerBytes, kInspectionPassword,
            [image = image_](uint64_t firstSector, uint8_t* plaintext, uint64_t sectorCount) {
                std::ifstream in(image, std::ios::binary);
                in.seekg(std::streamoff(firstSector * 512));
                in.read(reinterpret_cast<char*>(plaintext), std::streamsize(sectorCount * 512));
                std::fill(plaintext + in.gcount(), plaintext + sectorCount * 512, 0);
            });
        url_ = StorageURL::fileURL(container_->path());
        // Vetting refuses the main thread.
        vetted_ = std::async(std::launch::async, [&] { return StorageSourceAccess::inspect(url_, true); }).get();
    }
    const StorageURL& url() const { return url_; }
    const StorageSourceAccess& vetted() const { return vetted_; }

private:
    static constexpr uint64_t kContainerBytes = 9 * 1024 * 1024;
    static constexpr uint64_t kRootRecord = 5;

    // The record's place from the boot sector: the MFT's first cluster and
    // the record size (a negative count of clusters is a power of two).
    void markRootRecordBad() const {
        std::fstream image(image_, std::ios::binary | std::ios::in | std::ios::out);
        uint8_t boot[512] = {};
        image.read(reinterpret_cast<char*>(boot), sizeof boot);
        const uint64_t cluster = uint64_t(boot[0x0B] | boot[0x0C] << 8) * boot[0x0D];
        uint64_t mft = 0;
        for (int i = 7; i >= 0; --i) mft = mft << 8 | boot[0x30 + i];
        const int8_t perRecord = int8_t(boot[0x40]);
        const uint64_t recordBytes = perRecord < 0 ? uint64_t(1) << -perRecord : uint64_t(perRecord) * cluster;
        image.seekp(std::streamoff(mft * cluster + kRootRecord * recordBytes));
        image.write("BAAD", 4);
        if (!image) throw std::runtime_error("damaging the MFT");
    }

    std::string image_;
    std::unique_ptr<PlaintextContainer> container_;
    StorageURL url_;
    StorageSourceAccess vetted_;
};

}  // namespace tessarine::testing
