// The read-only NTFS inspection of a container after a failed native open, on
// containers holding an NTFS volume made by mkntfs: what it finds and logs,
// and what it refuses before unlocking anything.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/volumes/native/native_ntfs_inspection.h"
#include "base/errors/cancellation_error.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/native_disk_fixtures.h"
#include "tests/support/plaintext_container.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {
namespace {

constexpr char kInspectionPassword[] = "ntfs inspection";
constexpr uint64_t kInspectionContainerBytes = 9 * 1024 * 1024;

std::set<std::string> inspectionDescriptors() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        names.insert(entry.path().filename().string());
    return names;
}

// A container whose volume is an NTFS image made by mkntfs, healthy or with
// the root directory's MFT record marked bad ("BAAD") as a failed write leaves it.
class NTFSInspectionContainer {
public:
    NTFSInspectionContainer(const TemporaryFolder& folder, bool damaged) : image_(folder.file("ntfs.img")) {
        if (runProgram({"truncate", "-s", "8M", image_}) != 0 ||
            runProgram({"mkntfs", "-F", "-q", "-Q", "-s", "512", image_}) != 0)
            throw std::runtime_error("mkntfs");
        if (damaged) markRootRecordBad();
        container_ = std::make_unique<PlaintextContainer>(
            folder.file("ntfs.tvc"), kInspectionContainerBytes, kInspectionPassword,
            [image = image_](uint64_t firstSector, uint8_t* plaintext, uint64_t sectorCount) {
                std::ifstream in(image, std::ios::binary);
                in.seekg(std::streamoff(firstSector * 512));
                in.read(reinterpret_cast<char*>(plaintext), std::streamsize(sectorCount * 512));
                std::fill(plaintext + in.gcount(), plaintext + sectorCount * 512, 0);
            });
        url_ = StorageURL::fileURL(container_->path());
        vetted_ = offMainThread([&] { return StorageSourceAccess::inspect(url_, true); });
    }
    const StorageURL& url() const { return url_; }
    const StorageSourceAccess& vetted() const { return vetted_; }

private:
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

struct NTFSInspectionResult {
    std::optional<NTFSOpenFailure> failure;
    std::exception_ptr error;
    std::vector<std::string> lines;  // the inspection lines logged
};

NTFSInspectionResult inspectNTFSContainer(const StorageURL& url, const StorageSourceAccess& expected,
                                          const TVCSectorOpenCancellation& cancellation,
                                          const char* password = kInspectionPassword) {
    NTFSInspectionResult result;
    UnifiedLogCapture capture;
    try {
        std::optional<NTFSOpenFailure> found =
            offMainThread([&] { return inspectNativeNTFS(url, expected, password, {}, cancellation); });
        if (found) result.failure.emplace(*found);
    } catch (...) {
        result.error = std::current_exception();
    }
    for (const std::string& line : capture.messages())
        if (line.find("stage=ntfs_ro_inspection") != std::string::npos) result.lines.push_back(line);
    return result;
}

bool inspectionCancelled(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

bool inspectionSourceChanged(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const StorageSourceAccessError& failure) {
        return failure.kind() == StorageSourceAccessError::Kind::changed;
    } catch (...) {
    }
    return false;
}

TEST(NativeNTFSInspection, AHealthyVolumeIsNoFailureAndLogsOneInspection) {
    TemporaryFolder folder;
    NTFSInspectionContainer container(folder, false);
    const TVCSectorOpenCancellation token(randomUuid(), false, std::nullopt);
    const NTFSInspectionResult result = inspectNTFSContainer(container.url(), container.vetted(), token);
    ASSERT_FALSE(result.error);
    EXPECT_FALSE(result.failure);
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_NE(result.lines[0].find("request=" + token.diagnosticID().text()), std::string::npos);
    EXPECT_NE(result.lines[0].find(" status=0 "), std::string::npos);
}

TEST(NativeNTFSInspection, ADamagedMFTRecordIsTheEnginesFailure) {
    TemporaryFolder folder;
    NTFSInspectionContainer container(folder, true);
    const TVCSectorOpenCancellation token(randomUuid(), false, std::nullopt);
    const NTFSInspectionResult result = inspectNTFSContainer(container.url(), container.vetted(), token);
    ASSERT_FALSE(result.error);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->reason, NTFSOpenFailure::Reason::mftIntegrity);
    EXPECT_EQ(result.failure->diagnosticID, token.diagnosticID());
    EXPECT_FALSE(result.failure->sdkReturn);
    EXPECT_EQ(result.lines.size(), 1u);
}

// Each refusal comes before the unlock: the password is a wrong one, which an
// unlock would have reported instead, and no descriptor stays open.
TEST(NativeNTFSInspection, RefusalsComeBeforeTheUnlock) {
    TemporaryFolder folder;
    NTFSInspectionContainer container(folder, false);
    struct Case {
        const char* name;
        std::function<StorageSourceAccess()> expected;
        bool cancelled;
        std::function<bool(const std::exception_ptr&)> refusal;
    };
    const std::vector<Case> cases = {
        {"writable expected source",
         [&] {
             // Not even the path is opened.
             StorageSourceAccess writable = container.vetted();
             writable.readOnly = false;
             writable.path = folder.file("missing.tvc");
             return writable;
         },
         false, inspectionCancelled},
        {"cancelled before it began", [&] { return container.vetted(); }, true, inspectionCancelled},
        {"file replaced since it was vetted",
         [&] {
             const std::string path = container.url().path();
             std::filesystem::copy_file(path, path + ".copy");
             std::filesystem::rename(path + ".copy", path);
             return container.vetted();
         },
         false, inspectionSourceChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StorageSourceAccess expected = c.expected();
        TVCSectorOpenCancellation token(randomUuid(), false, std::nullopt);
        if (c.cancelled) token.cancel();
        const std::set<std::string> before = inspectionDescriptors();
        const NTFSInspectionResult result = inspectNTFSContainer(container.url(), expected, token, "not the password");
        EXPECT_TRUE(c.refusal(result.error));
        EXPECT_TRUE(result.lines.empty());
        EXPECT_EQ(inspectionDescriptors(), before);
    }
}

TEST(NativeNTFSInspection, RunsOnThePoolForTheMainActor) {
    TemporaryFolder folder;
    NTFSInspectionContainer container(folder, true);
    auto token = std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt);
    std::optional<NTFSOpenFailure> failure;
    auto inspecting = [&]() -> QCoro::Task<void> {
        QCoro::Task<std::optional<NTFSOpenFailure>> task = runNativeNTFSInspection(
            container.url(), container.vetted(), SecretString(std::string(kInspectionPassword)), {}, token);
        std::optional<NTFSOpenFailure> found = co_await std::move(task);
        if (found) failure.emplace(*found);
    };
    ASSERT_FALSE(outcomeOf(inspecting()));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, NTFSOpenFailure::Reason::mftIntegrity);
}

}  // namespace
}  // namespace tessarine::testing
