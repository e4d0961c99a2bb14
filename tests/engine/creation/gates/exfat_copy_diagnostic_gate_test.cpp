#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/creation/exfat_copy_diagnostic.h"
#include "tests/support/scoped_file_system_type_name.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Records nothing: the refusal comes before any file is made.
class UnusedOwnership final : public StorageCreationOwnership {
public:
    void begin() override { ADD_FAILURE(); }
    void claim(int, const std::string&) override { ADD_FAILURE(); }
    void removeCreated(int, int, const std::string&) override { ADD_FAILURE(); }
    void release() override { ADD_FAILURE(); }
};

TEST(ExFATCopyDiagnosticGate, TheReadOnlyEditionIsRecordedAsAnotherOrigin) {
    testing::TemporaryFolder folder("/dev/shm/tessarine-diagnostic-gate-XXXXXX");
    const std::string root = folder.file("TVM-ExFAT-Diagnostic.gate");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ScopedFileSystemTypeName exfat([](int, std::string& name) {
        name = "exfat";
        return 0;
    });
    const ExFATCopyDiagnostic::Report report = ExFATCopyDiagnostic::run(
        root, std::filesystem::path(folder.path()).parent_path().string(), ExFATCopyDiagnostic::Mode::error,
        ExFATCopyDiagnostic::Format::tvc, std::make_shared<UnusedOwnership>());
    EXPECT_EQ(report.origin, "other");
    EXPECT_FALSE(report.originPOSIXCode);
    EXPECT_FALSE(report.injected);
    EXPECT_FALSE(report.cleanupAttempted);
    EXPECT_EQ(report.finalEntryPresent, false);
    EXPECT_EQ(report.remainingEntries, 0);
    EXPECT_FALSE(report.passed);
}

}  // namespace
}  // namespace tessarine
