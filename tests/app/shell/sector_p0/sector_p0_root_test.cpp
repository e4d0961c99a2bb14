// "--tvc-sector-p0" as root: tessarine-mount-full runs the whole native
// route on an ext4 container in a private scratch folder below /var/tmp,
// prints the activity log (with the audit of the inner volume) and the PASS
// line, and leaves nothing behind; containers outside the scratch rules are
// refused before anything is opened, and the shipped executable refuses the
// mode outright.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/errors/platform_error.h"
#include "tests/app/shell/end_to_end/mount_end_to_end_fixture.h"
#include "tests/support/native_audit_oracle.h"
#include "tests/support/native_road_undo.h"
#include "tests/support/process_files.h"

namespace tessarine {
namespace {

constexpr const char* kReceiptService = "com.ombrix.tessarinemount.sector-transport-receipt.v1";

// A private scratch folder "<parent>/<prefix>XXXXXX" (mode 0700), removed
// with everything in it; the lifecycle owners of the sessions recorded there
// are stopped first.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& pattern) {
        std::string name = pattern + "XXXXXX";
        if (::mkdtemp(name.data())) path_ = name;
    }
    ~ScratchFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
            const std::string stem = entry.path().stem().string();
            if (entry.path().extension() == ".json" && stem.starts_with("native-session-"))
                for (pid_t pid : testing::lifecycleOwnersOf(stem.substr(15))) ::kill(pid, SIGKILL);
        }
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class SectorP0AsRoot : public MountEndToEnd {
protected:
    void SetUp() override {
        MountEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no /dev/loop-control";
        for (const char* tool : {"losetup", "mkfs.ext4", "python3"})
            if (!testing::programExists(tool)) GTEST_SKIP() << "needs " << tool;
        scratch = std::make_unique<ScratchFolder>("/var/tmp/TVM-TVC-P0-");
        ASSERT_FALSE(scratch->path().empty());
        container = scratch->path() + "/Probe.TVC";
        undo = std::make_unique<testing::NativeRoadUndo>(guard->file("mnt"), container);
        testing::ChildOptions options;
        options.environment["TVM_PASSWORD"] = "pw";
        const testing::ChildRun made = testing::runChild(
            TESSARINE_FIXTURE_EXE, {"container", "--fs", "ext4", "--from", work.tree, container}, options);
        ASSERT_EQ(made.status, 0) << made.standardError;
    }
    void TearDown() override {
        undo.reset();
        scratch.reset();
        MountEndToEnd::TearDown();
    }
    std::string guardClient() const override { return TESSARINE_MOUNT_FULL_EXE; }

    // The diagnostic with the password on standard input only.
    testing::ChildRun probe(const std::string& path, std::vector<std::string> flags = {}) const {
        testing::ChildOptions options = childOptions();
        options.environment["TVM_PASSWORD"] = std::nullopt;
        options.standardInput = "pw\n";
        std::vector<std::string> arguments{"--tvc-sector-p0", path};
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        return testing::runChild(TESSARINE_MOUNT_FULL_EXE, arguments, options);
    }
    // The request of a PASS line ending the output.
    static std::string passedRequest(const std::string& output) {
        static const std::regex pass(
            "\nPASS sector P0 request=([0-9A-F-]{36}): signed FSKit disk\\.raw, 1 native filesystem\\(s\\) "
            "mounted/read in requested mode, image/service/context/transport retired\n$");
        std::smatch found;
        return std::regex_search(output, found, pass) ? found[1].str() : std::string();
    }
    // Nothing of the run is left: mounts, loop devices, hosts, mount folders,
    // store items, the protection flag; the record beside the container closed.
    void expectNothingLeft(const std::string& request) const {
        EXPECT_EQ(undo->leftovers(), std::vector<std::string>{});
        std::vector<std::string> folders;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(guard->file("mnt"), ignored))
            folders.push_back(entry.path().filename().string());
        EXPECT_EQ(folders, std::vector<std::string>{}) << "mount folders left";
        expectNothingLeftOf(container);
        EXPECT_TRUE(store.items().empty()) << joined(store.items());
        EXPECT_FALSE(guard_testing::flaggedImmutable(container, false));
        const std::string record = scratch->path() + "/native-session-" + request + ".json";
        EXPECT_NE(testing::processFileText(record).find("\"phase\":\"closed\""), std::string::npos) << record;
        EXPECT_TRUE(testing::eventually([&] { return testing::lifecycleOwnersOf(request).empty(); }))
            << "the owner still runs";
    }

    std::unique_ptr<ScratchFolder> scratch;
    std::string container;
    std::unique_ptr<testing::NativeRoadUndo> undo;
};

TEST_F(SectorP0AsRoot, AnExt4ContainerPassesWithItsAuditAndLeavesNothing) {
    const testing::ChildRun run = probe(container);
    ASSERT_EQ(run.status, 0) << run.standardOutput << run.standardError << guard->log();
    const std::string request = passedRequest(run.standardOutput);
    ASSERT_FALSE(request.empty()) << run.standardOutput;
    for (const char* stage : {"registering", "mounted", "closed"})
        EXPECT_NE(run.standardOutput.find("native TVC request=" + request + " stage=" + stage), std::string::npos)
            << stage;
    EXPECT_NE(run.standardOutput.find("sector P0 coordinator retains 1 native filesystem(s) until close"),
              std::string::npos);

    // The audit line against python's over a folder of the same content (the
    // source tree and the file system's own lost+found).
    static const std::regex audited("sector P0 native ext4 mounted and read: (type=ext4 node=(\\S+) [^\n]*)\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.standardOutput, found, audited)) << run.standardOutput;
    const std::string copy = work.path + "/ext4-root";
    std::filesystem::copy(work.tree, copy, std::filesystem::copy_options::recursive);
    std::filesystem::create_directory(copy + "/lost+found");
    std::string expected;
    ASSERT_EQ(testing::runProgram({"python3", "-c", testing::kNativeAuditOracle, copy, "ext4", found[2].str(), "true"},
                                  &expected),
              0);
    EXPECT_EQ(found[1].str(), expected);
    expectNothingLeft(request);
}

// With block transport the container is attached as a transport image: its
// receipt is in the store while the session holds it and gone when the run
// has ended, whatever the run's outcome.
TEST_F(SectorP0AsRoot, BlockTransportKeepsItsReceiptOnlyWhileItHolds) {
    auto running = std::async(std::launch::async, [&] { return probe(container, {"--block-transport"}); });
    const auto receiptKept = [&] {
        for (const std::string& item : store.items())
            if (item.find(kReceiptService) != std::string::npos) return true;
        return false;
    };
    const bool seen = testing::eventually(receiptKept, std::chrono::seconds(60));
    const testing::ChildRun run = running.get();
    static const std::regex staged("native TVC request=([0-9A-F-]{36}) stage=");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.standardOutput, found, staged)) << run.standardOutput;
    EXPECT_TRUE(seen) << "no transport receipt while the session held the image";
    EXPECT_NE(run.standardOutput.find("stage=attachingTransportImage"), std::string::npos) << run.standardOutput;
    EXPECT_NE(run.standardOutput.find("stage=closingTransportImage"), std::string::npos) << run.standardOutput;
    EXPECT_FALSE(receiptKept());
    expectNothingLeft(found[1].str());
    // The module would open a block device's container over host callbacks,
    // which this build's engine refuses: the service mount of a block device
    // stays unbound and answers ENOTSUP.
    if (run.status == 1 &&
        run.standardOutput.ends_with("sector P0 failed: " + PlatformError::posix(ENOTSUP).description() + "\n"))
        GTEST_SKIP() << "the block-resource service mount answers ENOTSUP (no callback open in this engine)";
    EXPECT_EQ(run.status, 0) << run.standardOutput << run.standardError;
    EXPECT_FALSE(passedRequest(run.standardOutput).empty()) << run.standardOutput;
}

// The prefix is compared exactly and the suffix in lower case: a folder
// named in lower case and a container directly in /var/tmp are refused
// before anything is opened.
TEST_F(SectorP0AsRoot, ContainersOutsideTheScratchRulesAreRefused) {
    ScratchFolder lowerCase("/var/tmp/tvm-tvc-p0-");
    ASSERT_FALSE(lowerCase.path().empty());
    const std::string direct = "/var/tmp/" + std::filesystem::path(lowerCase.path()).filename().string() + ".tvc";
    struct Removed {
        std::string path;
        ~Removed() { std::filesystem::remove(path); }
    } directRemoved{direct};
    for (const std::string& refused : {lowerCase.path() + "/Probe.tvc", direct}) {
        SCOPED_TRACE(refused);
        std::filesystem::copy_file(container, refused);
        const testing::ChildRun run = probe(refused);
        EXPECT_EQ(run.status, 1) << run.standardError;
        EXPECT_TRUE(
            run.standardOutput.ends_with("sector P0 failed: " + PlatformError::posix(EPERM).description() + "\n"))
            << run.standardOutput;
        EXPECT_EQ(run.standardOutput.find("stage="), std::string::npos) << run.standardOutput;
        EXPECT_TRUE(store.items().empty()) << joined(store.items());
        EXPECT_EQ(undo->leftovers(), std::vector<std::string>{});
    }
}

TEST_F(SectorP0AsRoot, TheShippedExecutableRefusesTheMode) {
    testing::ChildOptions options = childOptions();
    options.standardInput = "pw\n";
    const testing::ChildRun run = testing::runChild(TESSARINE_MOUNT_EXE, {"--tvc-sector-p0", container}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.standardError, "This diagnostic operation is unavailable in the local read-only edition.\n");
    EXPECT_EQ(run.standardOutput, "");
}

}  // namespace
}  // namespace tessarine
