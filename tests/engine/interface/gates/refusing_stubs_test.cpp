#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"
#include "platform/log/unified_log.h"
#include "tests/support/interface_support.h"
#include "tests/support/unified_log_capture.h"

namespace {

using tessarine::UnifiedLogCapture;
using tessarine::testing::ScopedMainThread;

const TVMTVCBorrowedCredential kCredential{reinterpret_cast<const uint8_t*>("pw"), 2, nullptr, 0};

struct StubCase {
    const char* name;
    std::function<TVMTVCResult()> call;
    TVMTVCResult offMainThread;
};

std::vector<StubCase> stubCases() {
    const auto* cred = &kCredential;
    return {
        {"add_password_credentials",
         [] { return tvm_tvc_add_password_credentials(3, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr); },
         {1, EROFS}},
        {"add_main_password_protected_certificates",
         [cred] {
             return tvm_tvc_add_main_password_protected_certificates(3, cred, cred, nullptr, 0, nullptr, nullptr);
         },
         {1, EROFS}},
        {"add_hidden_password_certificates",
         [cred] { return tvm_tvc_add_hidden_password_certificates(3, cred, cred, cred, nullptr, 0, nullptr, nullptr); },
         {1, EROFS}},
        {"header_restore_prepare",
         [] { return tvm_tvc_header_restore_prepare(3, 4, nullptr, 0, nullptr, 0, nullptr, nullptr); },
         {1, EROFS}},
        {"header_restore_commit", [] { return tvm_tvc_header_restore_commit(nullptr); }, {1, EROFS}},
        {"hidden_create_public_keys",
         [cred] {
             return tvm_tvc_hidden_create_public_keys(3, cred, cred, nullptr, 0, 1 << 20, nullptr, 0, nullptr, -1,
                                                      nullptr, 0, nullptr, nullptr, nullptr);
         },
         {1, EROFS}},
        {"hidden_creation_info_certificates",
         [cred] { return tvm_tvc_hidden_creation_info_certificates(3, cred, nullptr, 0, nullptr, nullptr, nullptr); },
         {1, EROFS}},
        {"file_create_public_keys",
         [] {
             return tvm_tvc_file_create_public_keys(3, 1 << 20, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0,
                                                    nullptr, nullptr, nullptr, nullptr);
         },
         {1, EROFS}},
        {"probe_write", [] { return tvm_tvc_probe_write(nullptr, 0, nullptr, 0, nullptr); }, {1, EROFS}},
        {"probe_open_io_key_files",
         [] { return tvm_tvc_probe_open_io_key_files(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr); },
         {1, EACCES}},
        {"probe_open_io_private_keys",
         [] {
             return tvm_tvc_probe_open_io_private_keys(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, -1, nullptr,
                                                       nullptr, nullptr);
         },
         {1, EACCES}},
        {"probe_open_io_backup",
         [] { return tvm_tvc_probe_open_io_backup(nullptr, nullptr, 0, nullptr, 0, 5, nullptr, nullptr, nullptr); },
         {1, EACCES}},
        {"disk_open_rw_io_key_files",
         [] { return tvm_tvc_disk_open_rw_io_key_files(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr); },
         {1, EROFS}},
        {"disk_open_rw_io_private_keys",
         [] {
             return tvm_tvc_disk_open_rw_io_private_keys(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                                         nullptr);
         },
         {1, EROFS}},
        {"file_open_callbacks_private_keys",
         [] {
             return tvm_tvc_file_open_callbacks_private_keys(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                                                             nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr);
         },
         {1, EACCES}},
    };
}

TEST(RefusingStubs, MainThreadGetsEDEADLKAndOthersTheStubResult) {
    for (const auto& stub : stubCases()) {
        EXPECT_EQ(stub.call(), stub.offMainThread) << stub.name;
        ScopedMainThread mainThread;
        EXPECT_EQ(stub.call(), (TVMTVCResult{1, EDEADLK})) << stub.name;
    }
}

TEST(RefusingStubs, BusyWriteIsReadOnlyOnEveryThread) {
    int32_t status = 0;
    EXPECT_EQ(tvm_tvc_busy_write(3, reinterpret_cast<const uint8_t*>("M:x"), 4, &status, nullptr),
              (TVMTVCResult{1, EROFS}));
    EXPECT_EQ(status, INT32_MIN);
    ScopedMainThread mainThread;
    status = 0;
    EXPECT_EQ(tvm_tvc_busy_write(3, nullptr, 0, &status, nullptr), (TVMTVCResult{1, EROFS}));
    EXPECT_EQ(status, INT32_MIN);
    EXPECT_EQ(tvm_tvc_busy_write(3, nullptr, 0, nullptr, nullptr), (TVMTVCResult{1, EROFS}));
}

TEST(RefusingStubs, CertificateArgumentChecksComeBeforeTheThreadCheck) {
    const auto* cred = &kCredential;
    ScopedMainThread mainThread;
    const TVMTVCResult invalid{1, EINVAL};
    EXPECT_EQ(tvm_tvc_add_main_password_protected_certificates(3, nullptr, cred, nullptr, 0, nullptr, nullptr),
              invalid);
    EXPECT_EQ(tvm_tvc_add_main_password_protected_certificates(3, cred, nullptr, nullptr, 0, nullptr, nullptr),
              invalid);
    EXPECT_EQ(tvm_tvc_add_main_password_protected_certificates(3, cred, cred, nullptr, 1, nullptr, nullptr), invalid);
    EXPECT_EQ(tvm_tvc_add_hidden_password_certificates(3, cred, nullptr, cred, nullptr, 0, nullptr, nullptr), invalid);
    EXPECT_EQ(tvm_tvc_add_hidden_password_certificates(3, cred, cred, nullptr, nullptr, 0, nullptr, nullptr), invalid);
    EXPECT_EQ(tvm_tvc_add_hidden_password_certificates(3, nullptr, cred, cred, nullptr, 0, nullptr, nullptr), invalid);
    EXPECT_EQ(tvm_tvc_add_hidden_password_certificates(3, cred, cred, cred, nullptr, 2, nullptr, nullptr), invalid);
    // With a protecting list the count is fine, and the thread check answers.
    EXPECT_EQ(tvm_tvc_add_hidden_password_certificates(3, cred, cred, cred, cred, 1, nullptr, nullptr),
              (TVMTVCResult{1, EDEADLK}));
}

TEST(RefusingStubs, BackupOpenWithoutBackupDescriptor) {
    EXPECT_EQ(tvm_tvc_probe_open_io_backup(nullptr, nullptr, 0, nullptr, 0, -1, nullptr, nullptr, nullptr),
              (TVMTVCResult{1, EINVAL}));
    ScopedMainThread mainThread;
    EXPECT_EQ(tvm_tvc_probe_open_io_backup(nullptr, nullptr, 0, nullptr, 0, -1, nullptr, nullptr, nullptr),
              (TVMTVCResult{1, EDEADLK}));
}

TEST(RefusingStubs, OutValuesAreDefinedOnEveryAnswer) {
    for (bool onMain : {false, true}) {
        std::optional<ScopedMainThread> mainThread;
        if (onMain) mainThread.emplace();
        TVMTVCHiddenCreationInfo info;
        std::memset(&info, 0xFF, sizeof info);
        tvm_tvc_hidden_create_public_keys(3, &kCredential, &kCredential, nullptr, 0, 0, nullptr, 0, nullptr, -1,
                                          nullptr, 0, nullptr, nullptr, &info);
        EXPECT_EQ(info.freeBytes | info.maximumSize | info.minimumSize | info.fatBits | info.sectorSize, 0u);
        std::memset(&info, 0xFF, sizeof info);
        tvm_tvc_hidden_creation_info_certificates(3, &kCredential, nullptr, 0, nullptr, nullptr, &info);
        EXPECT_EQ(info.freeBytes | info.maximumSize | info.minimumSize | info.fatBits | info.sectorSize, 0u);
        int32_t handle = 7;
        tvm_tvc_file_create_public_keys(3, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr,
                                        nullptr, &handle);
        EXPECT_EQ(handle, -1);
        handle = 7;
        tvm_tvc_file_open_callbacks_private_keys(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0,
                                                 nullptr, 0, nullptr, 0, nullptr, &handle);
        EXPECT_EQ(handle, -1);
        size_t written = 9;
        tvm_tvc_probe_write(nullptr, 0, "x", 1, &written);
        EXPECT_EQ(written, 0u);
    }
}

TEST(RefusingStubs, CallbackOpensLeaveTraceLines) {
    UnifiedLogCapture capture;
    const char* id = "0a1b2c3d-4E5F-6789-abcd-ef0123456789";
    TVMTVCOpenControl control{nullptr, nullptr, id, 0, nullptr};
    tvm_tvc_probe_open_io_key_files(nullptr, nullptr, 0, nullptr, 0, &control, nullptr, nullptr);
    tvm_tvc_disk_open_rw_io_key_files(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
    TVMTVCOpenControl notUuid{nullptr, nullptr, "not-a-uuid", 0, nullptr};
    tvm_tvc_file_open_callbacks_private_keys(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0,
                                             nullptr, 0, nullptr, 0, &notUuid, nullptr);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 9u);  // begin, rejection evidence and end for each
    for (const auto& line : lines) {
        EXPECT_EQ(line.subsystem, "com.ombrix.tessarinemount.engine");
        EXPECT_EQ(line.category, "tvc-open");
    }
    auto has = [](const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; };
    EXPECT_TRUE(has(lines[0].message, std::string("schema=2 request=") + id + " trace="));
    EXPECT_TRUE(has(lines[0].message, "stage=openReadOnlyIOWithFactors event=begin"));
    EXPECT_EQ(lines[0].level, tessarine::LogLevel::info);
    EXPECT_TRUE(
        has(lines[1].message, "stage=rejection_evidence reason=permission_denied wrong_password=not_proven_wrong"));
    EXPECT_TRUE(has(lines[2].message,
                    "stage=arguments event=end step=openReadOnlyIOWithFactors result_domain=1 "
                    "result_code=" +
                        std::to_string(EACCES) + " failure_class=permission_denied"));
    EXPECT_EQ(lines[2].level, tessarine::LogLevel::error);
    EXPECT_TRUE(has(lines[3].message, "request=unavailable"));
    EXPECT_TRUE(has(lines[5].message, "step=openReadWriteIOWithFactors") &&
                has(lines[5].message, "failure_class=read_only_source"));
    EXPECT_TRUE(has(lines[6].message, "request=unavailable"));
    EXPECT_TRUE(has(lines[8].message, "step=tvm_tvc_file_open_callbacks_key_files") &&
                has(lines[8].message, "failure_class=permission_denied"));
    // Trace numbers rise from one open to the next.
    auto traceOf = [](const std::string& line) { return std::stoull(line.substr(line.find("trace=") + 6)); };
    EXPECT_LT(traceOf(lines[0].message), traceOf(lines[3].message));
    EXPECT_EQ(traceOf(lines[0].message), traceOf(lines[2].message));
}

TEST(RefusingStubs, ErrnoSurvivesTheTraceLines) {
    errno = ENOSPC;
    tvm_tvc_probe_open_io_key_files(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
