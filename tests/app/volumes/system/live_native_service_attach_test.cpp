// The protection service's refusal of a user's native attach, as its reply
// carries it: told in words a user understands, with the POSIX code its
// callers act on, the service's reason kept in the activity log, and nothing
// to undo.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/volumes/native/native_route_texts.h"
#include "app/volumes/system/live_native_service_attach.h"
#include "app/volumes/volume_manager.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/fake_ports.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

TEST(LiveNativeServiceAttach, ARefusalIsToldInWordsWithItsPosixCodeAndNothingIsDetached) {
    testing::TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    std::ofstream(folder.file("disk.raw")) << "image";

    struct Row {
        const char* refusal;
        int code;
    };
    const std::vector<Row> rows = {
        {"storageUnreadable", EACCES}, {"notAuthorized", EPERM}, {"tooMany", EAGAIN},   {"noVolume", ENOTSUP},
        {"notTheUsersImage", EIO},     {"mountFailed", EIO},     {"<unheard-of>", EIO},
    };
    std::vector<std::string> reasons;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refusal);
        int detaches = 0;
        testing::FakeCallLog calls;
        testing::FakeProtectionPort protection(calls);
        protection.guardAttachNativeImage.setDefault([&row](int image, std::string) {
            EXPECT_GE(image, 0);
            StorageGuardNativeAttachReply reply;
            reply.instance = randomUuid();
            reply.refusal = row.refusal;
            return reply;
        });
        protection.guardDetachNativeImage.setDefault([&detaches](Uuid) { ++detaches; });
        VolumeManager::System system;
        system.protection = protection.protectionPort();
        VolumeManager manager(std::move(system), nullptr);
        const std::exception_ptr failure = testing::outcomeOf(attachNativeImageThroughService(
            manager, nullptr, StorageURL::fileURL(folder.path()), "Native", SectorProbeRegistration{}));
        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const NativeFailureInWords& worded) {
            EXPECT_EQ(worded.errorCode(), row.code);
            const std::string reason = worded.description();
            EXPECT_EQ(reason, nativeServiceRefusalReason(row.refusal));
            // Neither the service's name for it nor the code's own text.
            EXPECT_EQ(reason.find(row.refusal), std::string::npos) << reason;
            EXPECT_EQ(reason.find(std::strerror(row.code)), std::string::npos) << reason;
            reasons.push_back(reason);
        } catch (...) {
            ADD_FAILURE() << "not told in words: " << describeError(failure);
        }
        EXPECT_EQ(detaches, 0);
        EXPECT_TRUE(manager.log().contains(QString::fromStdString(row.refusal))) << manager.log().toStdString();
    }
    // Each refusal the service names is told apart.
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(std::unique(reasons.begin(), reasons.end()), reasons.end());
}

}  // namespace
}  // namespace tessarine
