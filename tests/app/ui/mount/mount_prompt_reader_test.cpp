/*
 * Checks the prompt's model without a view, in an edition that opens local storages read-only and
 * refuses network sources. The tests call the model directly and read the results from it and from
 * the fixture's counters. PromptFixture::check stands in for the source check that a view would
 * start.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/runtime/error_texts.h"
#include "tests/app/ui/mount/mount_prompt_fixture.h"
#include "tests/support/temporary_folder.h"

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
    // With a password present, the refused source is what keeps canMount false, not missing input.
    model->setPassword("pw");
    EXPECT_EQ(model->sourceAccessError(),
              "Opening storages through SMB or another network filesystem is unavailable in this edition.");
    EXPECT_FALSE(model->canMount());
    // The check ends at the SMB question and never goes on to open the source.
    EXPECT_EQ(prompt.fake.count("sourceAccess"), 0u);
    // Calling mount() although canMount is false must be harmless, since a caller may not have
    // asked first.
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
    // Neither a repeated cancel nor a direct finish may call onFinish again, so the counter stays
    // at 1.
    model->cancel();
    model->finish();
    EXPECT_EQ(prompt.finishes, 1);
    EXPECT_EQ(model->locationText(), "/srv/storages");
}

TEST(MountPromptModelReader, AKeyTheCapabilityRefusesShowsItsTextAndKeepsWhatWasTyped) {
    // A key the capability refuses: a FIFO, or a file nobody may read.
    testing::TemporaryFolder folder;
    const std::string key = folder.file("id.p12");
    // Root passes permission checks, so a file with mode 0 would still open for it; a FIFO is
    // refused for not being a regular file.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
    } else {
        std::ofstream(key) << "key";
        ::chmod(key.c_str(), 0);
    }
    std::string expected;
    // The expected text comes from the same call the model depends on, as it can differ between
    // the two kinds of key. The join makes the string complete before this thread reads it.
    std::thread([&] {
        try {
            StorageKeyFileSelection::make(key);
        } catch (const std::exception& error) {
            expected = userFacingErrorText(error);
        }
    }).join();
    ASSERT_FALSE(expected.empty());

    PromptFixture prompt;
    auto model = prompt.makeLocal();
    PromptFixture::check(*model);
    model->setPassword("typed");
    prompt.panels->answers.push_back({key});
    model->choosePrivateKey();
    ASSERT_TRUE(testing::pumpUntil([&] { return !model->isChoosingPrivateKey(); }));
    EXPECT_EQ(model->errorMessage(), expected);
    EXPECT_FALSE(model->privateKey());
    EXPECT_EQ(model->password(), "typed");
    EXPECT_TRUE(prompt.manager->volumes().empty());

    // A cancelled panel changes nothing.
    model->choosePrivateKey();
    // The one queued answer is used up, so this panel closes without a choice and the earlier
    // error has to stay.
    ASSERT_TRUE(testing::pumpUntil([&] { return !model->isChoosingPrivateKey(); }));
    EXPECT_EQ(model->errorMessage(), expected);
}

}  // namespace
}  // namespace tessarine
