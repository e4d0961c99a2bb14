/*
 * Opens a container through the file interface, which answers with an integer storage handle
 * instead of a disk object. The result pair and the handle have to be read together: a refusal
 * gives {1, errno} with handle -1, while a wrong password gives {0, 0} with handle -2. The tests
 * share one container and call it through the fixture's open method, which always supplies the key
 * file; the argument checks also call the interface directly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/container/api/storage_api.h"
#include "engine/interface/c/tvm_tvc.h"
#include "platform/log/unified_log.h"
#include "tests/engine/interface/support/container_fixture.h"
#include "tests/support/unified_log_capture.h"

namespace {

using namespace interface_test;
using tessarine::UnifiedLogCapture;

const uint8_t* fileOpenBytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Joins the "tvc-open" lines so that one find covers them all; the line break keeps a fragment
// from matching across two lines.
std::string joined(const UnifiedLogCapture& capture) {
    std::string all;
    for (const auto& line : capture.messages("tvc-open")) all += line + "\n";
    return all;
}

class FileOpenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { container = new FixtureContainer("pw", true, true); }
    static void TearDownTestSuite() { delete container; }

    // The caller sets handle beforehand, so a test can tell a written answer from an untouched
    // variable. Both descriptors are opened anew for the call and belong to this method.
    TVMTVCResult open(const char* password, int32_t& handle, const TVMTVCOpenControl* control = nullptr,
                      int32_t readOnly = 1) {
        Descriptor fd(container->path());
        Descriptor key(container->keyPath());
        int32_t keys[] = {key.get()};
        return tvm_tvc_file_open_key_files(fd.get(), readOnly, fileOpenBytes(password), strlen(password), keys, 1,
                                           control, &handle);
    }
    static FixtureContainer* container;
};
FixtureContainer* FileOpenTest::container = nullptr;

TEST_F(FileOpenTest, PasswordAndKeyFileOpenTheStorage) {
    UnifiedLogCapture capture;
    // The request text set here must come back in the log lines, as the "request=" check below
    // expects.
    TVMTVCOpenControl control{nullptr, nullptr, "0a1b2c3d-4e5f-6789-abcd-ef0123456789", 0, nullptr};
    // A start value that is neither a valid handle nor one of the answers -1 and -2.
    int32_t handle = -7;
    ASSERT_EQ(open("pw", handle, &control), (TVMTVCResult{0, 0}));
    ASSERT_GE(handle, 0);
    EXPECT_EQ(storage_apple_getFileSystemType(handle), 2);  // FAT12 made by mkfs.fat
    EXPECT_EQ(storage_apple_close(handle), 0);
    std::string lines = joined(capture);
    EXPECT_NE(lines.find("request=0a1b2c3d-4e5f-6789-abcd-ef0123456789 trace="), std::string::npos);
    EXPECT_NE(lines.find("stage=fileSDK.open sdk_return=0 io_errno_available=0 io_errno=0"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("stage=file_sdk_open event=end step=tvm_tvc_file_open_key_files result_domain=0"),
              std::string::npos)
        << lines;
}

TEST_F(FileOpenTest, WrongPasswordIsAnsweredInTheHandleWithTheRejectionLines) {
    UnifiedLogCapture capture;
    int32_t handle = 0;
    // The call itself succeeds; the disk interface reports the same mistake as {2, 14} in the
    // result instead.
    ASSERT_EQ(open("bad", handle), (TVMTVCResult{0, 0}));
    EXPECT_EQ(handle, -2);
    std::string lines = joined(capture);
    EXPECT_NE(lines.find("stage=rejection_evidence reason=credential_or_protected_header_unresolved "
                         "wrong_password=not_proven_wrong missing_factor=not_proven header_integrity=not_exposed "
                         "profile_support=not_exposed original_sdk_cause=not_exposed"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("stage=fileSDK.open failure_class=authentication_unconfirmed original_sdk_cause=not_exposed"),
              std::string::npos);
    // Keeps the password out of the log. It is a substring search, so any word containing "bad"
    // would fail it.
    EXPECT_EQ(lines.find("bad"), std::string::npos);
}

TEST_F(FileOpenTest, KeyFileReplacedDuringTheOpenIsAChangedSource) {
    // State shared with the poll callback, which has to be a captureless lambda to convert to a
    // function pointer and therefore gets it through the context.
    struct Hook {
        std::string keyPath;
        int polls = 0;
    } hook{container->keyPath(), 0};
    // The first poll comes before the key file is captured; the next ones
    // while the open runs.
    TVMTVCOpenControl control{&hook,
                              [](void* context) {
                                  auto* h = static_cast<Hook*>(context);
                                  // On the second poll the path is switched to a new file with the
                                  // same bytes. The descriptor that the open already holds still
                                  // refers to the old file, so the change shows in the file's
                                  // identity and not in its content. Later tests can go on using
                                  // the key path, because the copy is equal.
                                  if (++h->polls == 2) {
                                      std::string fresh = h->keyPath + ".new";
                                      std::filesystem::copy_file(h->keyPath, fresh);
                                      std::rename(fresh.c_str(), h->keyPath.c_str());
                                  }
                                  // Zero lets the open continue, so the refusal comes from the
                                  // changed key file and not from a cancellation.
                                  return int32_t(0);
                              },
                              nullptr, 0, nullptr};
    int32_t handle = 0;
    EXPECT_EQ(open("pw", handle, &control), (TVMTVCResult{1, ESTALE}));
    EXPECT_EQ(handle, -1);
    // Confirms that the swap took place; with fewer polls the test would prove nothing.
    EXPECT_GE(hook.polls, 2);
}

TEST_F(FileOpenTest, ArgumentRefusals) {
    UnifiedLogCapture capture;
    int32_t handle = 0;
    EXPECT_EQ(open("pw", handle, nullptr, 0), (TVMTVCResult{1, EROFS}));
    EXPECT_EQ(handle, -1);
    EXPECT_NE(joined(capture).find("failure_class=read_only_source"), std::string::npos);
    Descriptor fd(container->path());
    const uint8_t withZero[] = {'p', 0, 'w'};
    EXPECT_EQ(tvm_tvc_file_open_key_files(fd.get(), 1, withZero, 3, nullptr, 0, nullptr, &handle),
              (TVMTVCResult{1, EINVAL}));
    // Seventeen private keys are refused for their count. The private keys have their own array,
    // after the key-file array, which stays null with count 0.
    int32_t many[17] = {};
    EXPECT_EQ(
        tvm_tvc_file_open_private_keys(fd.get(), 1, fileOpenBytes("pw"), 2, nullptr, 0, many, 17, nullptr, &handle),
        (TVMTVCResult{1, EINVAL}));
    EXPECT_EQ(handle, -1);
    // This descriptor just creates the zero-length file; the one opened next is handed to the
    // call.
    Descriptor empty(container->keyPath() + ".empty", O_RDWR | O_CREAT);
    Descriptor emptyRead(container->keyPath() + ".empty");
    int32_t keys[] = {emptyRead.get()};
    // An empty private key file is answered with EFBIG, unlike the argument errors above, which
    // give EINVAL.
    EXPECT_EQ(
        tvm_tvc_file_open_private_keys(fd.get(), 1, fileOpenBytes("pw"), 2, nullptr, 0, keys, 1, nullptr, &handle),
        (TVMTVCResult{1, EFBIG}));
    unlink((container->keyPath() + ".empty").c_str());
}

}  // namespace
