#include <gtest/gtest.h>

#include "tests/app/ui/mount/mount_prompt_fixture.h"

namespace tessarine {
namespace {

using testing::PromptFixture;

TEST(MountPromptModelReader, ReadOnlySpringsBackAndAnSMBSourceIsRefusedWithTheEditionText) {
    PromptFixture prompt;
    auto model = prompt.makeLocal();
    EXPECT_TRUE(model->readOnly());
    int readOnlyChanges = 0;
    QObject::connect(model.get(), &MountPromptModel::readOnlyChanged, [&] { ++readOnlyChanges; });
    model->setReadOnly(false);
    EXPECT_TRUE(model->readOnly());
    EXPECT_EQ(readOnlyChanges, 0) << "no new check for a value that did not change";

    prompt.fake.isSMBSource.setDefaultValue(true);
    PromptFixture::check(*model);
    model->setPassword("pw");
    EXPECT_EQ(model->sourceAccessError(),
              "Opening storages through SMB or another network filesystem is unavailable in this edition.");
    EXPECT_FALSE(model->canMount());
    EXPECT_EQ(prompt.fake.count("sourceAccess"), 0u);
    model->mount();
    EXPECT_FALSE(model->isMounting());
}

TEST(MountPromptModelReader, CancelOutsideAMountFinishesOnceAndForgetsTheInput) {
    PromptFixture prompt;
    auto model = prompt.makeLocal();
    PromptFixture::check(*model);
    model->setPassword("secret");
    model->cancel();
    EXPECT_TRUE(model->isFinished());
    EXPECT_TRUE(model->password().empty());
    model->cancel();
    model->finish();
    EXPECT_EQ(prompt.finishes, 1);
    EXPECT_EQ(model->locationText(), "/srv/storages");
}

}  // namespace
}  // namespace tessarine
