#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

TEST(TVCSectorFailure, TextsByDomain) {
    struct Case {
        TVMTVCResult result;
        std::string text;
    };
    const Case cases[] = {
        {{2, 14}, "Invalid password (Tessarine code 14)"},
        {{2, 99}, "Unknown error (Tessarine code 99)"},
        {{1, ECANCELED}, posixErrorText(ECANCELED) + " (POSIX code " + std::to_string(ECANCELED) + ")"},
        {{4, 1}, "Tessarine reported an invalid volume size or layout. (TVC validation code 1)"},
        {{4, 3}, "TVC sector result domain=4 code=3"},
        {{3, 4}, "TVC sector result domain=3 code=4"},
        {{5, EIO},
         "The previous key block could not be completely restored. Keep this storage closed and retain its key-block "
         "backup; recovery is required before retrying. " +
             posixErrorText(EIO)},
        {{6, 1},
         "NTFS cannot be opened for writing: its Windows journal is unfinished (version 2.0). Complete recovery on "
         "Windows and close the volume safely. Read-only opening remains available. (NTFS readiness code 1)"},
        {{6, 2},
         "NTFS uses journal version 2.0, which this file handler cannot open for writing. Read-only opening remains "
         "available. (NTFS readiness code 2)"},
        {{6, 3}, "TVC sector result domain=6 code=3"},
        {{9, -1}, "TVC sector result domain=9 code=-1"},
    };
    for (const auto& c : cases) {
        TVCSectorFailure failure(c.result);
        EXPECT_EQ(failure.description(), c.text);
        EXPECT_EQ(failure.errorDescription(), c.text);
    }
}

TEST(TVCSectorFailure, Questions) {
    EXPECT_TRUE(TVCSectorFailure({2, 14}).isInvalidPassword());
    EXPECT_FALSE(TVCSectorFailure({1, 14}).isInvalidPassword());
    EXPECT_TRUE(TVCSectorFailure({6, 1}).isNTFSWriteStateFailure());
    EXPECT_TRUE(TVCSectorFailure({6, 2}).isNTFSWriteStateFailure());
    EXPECT_FALSE(TVCSectorFailure({6, 3}).isNTFSWriteStateFailure());
    EXPECT_TRUE(TVCSectorFailure({4, 3}).isExpectedMainVolume());
    EXPECT_FALSE(TVCSectorFailure({4, 1}).isExpectedMainVolume());
    EXPECT_TRUE(TVCSectorFailure({3, 4}).isCapabilityFailure());
    EXPECT_FALSE(TVCSectorFailure({4, 4}).isCapabilityFailure());
}

TEST(TVCSectorFailure, FileSystemErrors) {
    auto codeOf = [](TVMTVCResult r) { return TVCSectorFailure(r).fileSystemError().errorCode(); };
    EXPECT_EQ(codeOf({2, 14}), EACCES);
    EXPECT_EQ(codeOf({1, ECANCELED}), ECANCELED);
    EXPECT_EQ(codeOf({1, EROFS}), EROFS);
    EXPECT_EQ(codeOf({2, 15}), EIO);
    EXPECT_EQ(codeOf({6, 1}), EIO);

    TVCSectorFailure alone({3, 4});
    PlatformError error = alone.fileSystemError();
    EXPECT_EQ(error.errorDomain(), "NSPOSIXErrorDomain");
    ASSERT_TRUE(error.underlying());
    EXPECT_EQ(error.underlying()->description(), alone.description());

    auto cause = std::make_shared<StorageError>(StorageError::notOpen());
    TVCSectorFailure caused({1, EIO}, cause, randomUuid());
    EXPECT_EQ(caused.fileSystemError().underlying(), cause);
    EXPECT_TRUE(caused.diagnosticID);
}

TEST(TVCSectorOpenCancellation, CancelAndAdditionalSource) {
    TVCSectorOpenCancellation plain(randomUuid(), false, std::nullopt);
    EXPECT_FALSE(plain.isCancelled());
    plain.cancel();
    EXPECT_TRUE(plain.isCancelled());
    plain.cancel();
    EXPECT_TRUE(plain.isCancelled());

    std::atomic<bool> external{false};
    TVCSectorOpenCancellation polled(randomUuid(), [&] { return external.load(); });
    EXPECT_FALSE(polled.isCancelled());
    EXPECT_FALSE(polled.requireUnmarkedReadOnly());
    EXPECT_FALSE(polled.ownedBusyMark());
    external = true;
    EXPECT_TRUE(polled.isCancelled());
    external = false;
    polled.cancel();
    EXPECT_TRUE(polled.isCancelled()) << "cancel() wins while the source answers false";
}

TEST(TVCSectorOpenCancellation, BorrowedControlRecord) {
    auto id = *Uuid::parse("0a1b2c3d-4e5f-6789-abcd-ef0123456789");
    TVCSectorOpenCancellation token(id, true, std::string("M:host"));
    int32_t before = -1, after = -1;
    std::string idText, mark;
    uint32_t strict = 0;
    token.withBorrowedControl([&](const TVMTVCOpenControl* control) {
        idText = control->diagnosticID;
        mark = control->ownedBusyMark;
        strict = control->requireUnmarkedReadOnly;
        before = control->shouldCancel(control->context);
        std::thread([&] { token.cancel(); }).join();
        after = control->shouldCancel(control->context);
    });
    EXPECT_EQ(idText, "0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
    EXPECT_EQ(mark, "M:host");
    EXPECT_EQ(strict, 1u);
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(TVCSectorOpenCancellation::controlShouldCancel(nullptr), 0);

    TVCSectorOpenCancellation unmarked(id, false, std::nullopt);
    bool nullMark = false;
    unmarked.withBorrowedControl([&](const TVMTVCOpenControl* control) {
        nullMark = control->ownedBusyMark == nullptr && control->requireUnmarkedReadOnly == 0;
    });
    EXPECT_TRUE(nullMark);
    EXPECT_EQ(withOptionalControl(nullptr, [](const TVMTVCOpenControl* control) { return control == nullptr; }), true);
    EXPECT_THROW(token.withBorrowedControl([](const TVMTVCOpenControl*) -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

}  // namespace
}  // namespace tessarine
