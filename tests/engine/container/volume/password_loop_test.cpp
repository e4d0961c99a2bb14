/*
 * Checks how the password loop ends and how passwords are added, changed, removed and checked
 * through a helper context. A scripted header and a counting getter first isolate the loop: the
 * header gives a fixed answer, the getter supplies passwords, and the counts show whether the loop
 * asked again. The remaining tests use a real legacy container, changing it through one open
 * context and reopening it with fresh ones to see what reached the file. Progress objects record
 * the messages or cancel in the middle of a check.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/container/legacy/qksha_header.h"
#include "engine/container/volume/key_generator.h"
#include "engine/container/volume/password_operations.h"
#include "engine/contracts/progress_actor.h"
#include "tests/engine/container/volume/volume_test_support.h"

namespace {

using namespace container_test;

// A header whose verification always gives the same answer.
class ScriptedHeader : public QKSHA_Header {
public:
    explicit ScriptedHeader(int answer, int* calls) : answer_(answer), calls_(calls) {}
    // The password is ignored, so the number of calls depends only on how the loop treats the
    // answer. The count goes through a pointer to a variable of the test, which does not depend on
    // the header's lifetime.
    int verifyPassword(TVPasswordRecord*, TVVolumeInfo*, cProgressActor*, cSecureBytes*) override {
        ++*calls_;
        return answer_;
    }

private:
    int answer_;
    int* calls_;
};

// Offers a number of passwords and then answers 14; or fails at once.
class OfferingGetter : public cPwdGet {
public:
    OfferingGetter(int failure, int offers) : failure_(failure), offers_(offers) {}
    int getPassword(uint32_t) override {
        // Counts refused requests too: a getter with three offers is asked a fourth time before a
        // loop over wrong passwords ends.
        ++asked;
        if (failure_) return failure_;
        // The test comes before the decrement, so offers_ of 3 gives three passwords and the
        // fourth call sees 0.
        if (offers_-- <= 0) return TV_WRONG_PASSWORD;
        std::strcpy(password.text, ("guess " + std::to_string(asked)).c_str());
        return TV_OK;
    }
    int asked = 0;

private:
    int failure_;
    int offers_;
};

// Agrees to everything and never cancels by itself. The texts are joined with semicolons, so one
// string comparison covers both their order and their number.
class RecordingProgress : public cProgressActor {
public:
    bool step(bool) override { return true; }
    bool beginStage(const char*, uint64_t, uint64_t, uint64_t, uint64_t) override { return true; }
    bool endStage(const char*, uint64_t, uint64_t, uint64_t, uint64_t) override { return true; }
    int32_t notify(const char* text, int32_t, int32_t) override {
        texts += std::string(text) + ";";
        return 0;
    }
    std::string texts;
};

struct LoopCase {
    const char* name;
    int verification;  // the header's answer
    // 0 lets the getter offer passwords; another value is what it returns at once.
    int getterFailure;
    int offers;
    int result;
    int verifications;
};

class PasswordLoopTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(PasswordLoopTest, EndsOnWhatAnotherPasswordCannotChange) {
    const LoopCase& c = GetParam();
    int calls = 0;
    OfferingGetter getter(c.getterFailure, c.offers);
    TVHelperContext context{};
    context.passwordGetter = &getter;
    // The context takes over the header, which clearHelperContext releases at the end.
    context.header = new ScriptedHeader(c.verification, &calls);
    EXPECT_EQ(TVPasswordLoop(&context, 0), c.result);
    EXPECT_EQ(calls, c.verifications);
    clearHelperContext(&context);
}

// The million offers make a loop that wrongly goes on asking show up as a count far above 1. In
// the last case the getter fails first, so its own code 5 comes back unchanged and no verification
// takes place.
INSTANTIATE_TEST_SUITE_P(
    Answers, PasswordLoopTest,
    ::testing::Values(LoopCase{"Accepted", TV_OK, 0, 100, TV_OK, 1},
                      LoopCase{"WrongUntilTheGetterStops", TV_WRONG_PASSWORD, 0, 3, TV_WRONG_PASSWORD, 3},
                      LoopCase{"ChannelErrorWithAGetterThatKeepsOffering", TV_CHANNEL_ERROR, 0, 1000000,
                               TV_CHANNEL_ERROR, 1},
                      LoopCase{"OutOfMemory", TV_NO_MEMORY, 0, 1000000, TV_NO_MEMORY, 1},
                      LoopCase{"DamagedRecord", TV_DIGEST_MISMATCH, 0, 1000000, TV_DIGEST_MISMATCH, 1},
                      LoopCase{"NotRecognised", TV_NOT_RECOGNISED, 0, 1000000, TV_NOT_RECOGNISED, 1},
                      LoopCase{"CipherRefused", TV_CIPHER_UNAVAILABLE, 0, 1000000, TV_CIPHER_UNAVAILABLE, 1},
                      LoopCase{"FailingGetter", TV_WRONG_PASSWORD, 5, 0, 5, 0}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

// The context gets two separate lists because it releases the one in volumeInfo and the one in
// volumeState independently; a shared list would be freed twice.
TEST(HelperContextBlock, ReleasesWhatTheContextHolds) {
    cMemBlockT<TVHelperContext> block;
    TVHelperContext* context = block.get();
    ASSERT_TRUE(context);
    context->header = qksha::create_header();
    ASSERT_TRUE(context->keyData.assign("key data", 8));
    context->volumeInfo.extents = makeList({{4096, 4096}});
    context->volumeState.extents = makeList({{4096, 4096}});
    // Leaving the scope frees all of it (the sanitizer build checks).
}

// Gives each test a new legacy container in CBC mode that opens with the password "main".
class ContainerPasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerCipherLibrary();
        drainSeedPool();
        addSeed(1);
        CreatingGetter creator("main", kKeyGeneratorLegacy, kSectorModeCbc, 32 * 1024);
        createContainer(file, creator, 0);
    }
    void TearDown() override { drainSeedPool(); }

    // Uses a new getter and a new context, so the answer reflects what is in the file and not the
    // state of a context the test keeps open. It returns the TV code itself, so success is TV_OK.
    int opens(const char* password) {
        cPwdGetReady getter(password);
        Context context(file.channel(), &getter, kOpenModeDecode);
        return TVDecodeVolume_pwdObj(context.get());
    }

    TempContainer file{64 * 1024};
};

TEST_F(ContainerPasswordTest, WrongReadyPasswordIsTriedOnceAndUnknownContainersAtOnce) {
    cPwdGetReady wrong("not it");
    RecordingProgress progress;
    Context context(file.channel(), &wrong, kOpenModeDecode);
    context->progress = &progress;
    EXPECT_EQ(TVDecodeVolume_pwdObj(context.get()), TV_WRONG_PASSWORD);
    // The exact text proves a single attempt, as a second one would add the same pair of messages
    // again.
    EXPECT_EQ(progress.texts, "Verifying password;Invalid password;");

    // From here on the progress object counts as cancelled, so even the right password must not
    // open the container.
    progress.cancelled = 1;
    cPwdGetReady right("main");
    Context cancelled(file.channel(), &right, kOpenModeDecode);
    cancelled->progress = &progress;
    EXPECT_EQ(TVPasswordLoop(cancelled.get(), 0), TV_CANCELLED);

    TempContainer empty(100);  // too short for any header
    OfferingGetter getter(0, 100);
    Context unknown(empty.channel(), &getter, kOpenModeDecode);
    EXPECT_EQ(TVPasswordLoop(unknown.get(), 0), TV_NOT_RECOGNISED);
    // The getter could have gone on for 100 passwords; one request shows that the loop gave up on
    // the container itself.
    EXPECT_EQ(getter.asked, 1);
}

// The host cancels while the password is checked and answers the outcome
// with 0: the open ends cancelled, whatever the password.
TEST_F(ContainerPasswordTest, ACancelDuringVerificationIsNotLost) {
    StorageProgressCallbacks callbacks{};
    callbacks.notify = [](void*, const char* text, int32_t, int32_t) -> int32_t {
        return text && std::strcmp(text, "Verifying password") == 0 ? 1 : 0;
    };
    for (const char* password : {"not it", "main"}) {
        // A new progress object for each password keeps the cancel of the first pass from deciding
        // the second.
        cCallbackProgress progress(&callbacks);
        cPwdGetReady getter(password);
        Context context(file.channel(), &getter, kOpenModeDecode);
        context->progress = &progress;
        EXPECT_EQ(TVPasswordLoop(context.get(), 0), TV_CANCELLED) << password;
    }
}

// One context stays open through all the steps, and their order matters: "second" is added, "main"
// becomes "third", then "second" is removed, which leaves "third" as the password to check at the
// end.
TEST_F(ContainerPasswordTest, AddChangeRemoveAndCheckThroughTheContext) {
    cPwdGetReady main("main");
    Context context(file.channel(), &main, kOpenModeReadWrite);
    ASSERT_EQ(TVDecodeVolume_pwdObj(context.get()), TV_OK);

    cPwdGetReady second("second");
    ASSERT_EQ(TVAddPassword_pwdObj(context.get(), nullptr, &second), TV_OK);
    EXPECT_EQ(opens("second"), TV_OK);

    // A new password that already opens the container is asked for again.
    const Bytes header = file.read(0, 512 + 1380);
    cPwdGetReady again("second");
    EXPECT_EQ(TVChangePassword_pwdObj(context.get(), nullptr, &again), TV_WRONG_PASSWORD);
    // The refused change must not have altered this part of the file.
    EXPECT_EQ(file.read(0, 512 + 1380), header);

    cPwdGetReady third("third");
    // The change replaces the password the context was opened with. "second" stays in place and is
    // removed further down.
    ASSERT_EQ(TVChangePassword_pwdObj(context.get(), nullptr, &third), TV_OK);
    EXPECT_EQ(opens("main"), TV_WRONG_PASSWORD);
    EXPECT_EQ(opens("third"), TV_OK);
    // The context still points to this getter, so its text has to follow the change.
    std::strcpy(main.password.text, "third");

    // The legacy generator reports one slot: removal needs force.
    cPwdGetReady removed("second");
    EXPECT_EQ(TVRemovePassword_pwdObj(context.get(), &removed, 0), TV_LAST_PASSWORD);
    EXPECT_EQ(TVRemovePassword_pwdObj(context.get(), &removed, 1), TV_OK);
    EXPECT_EQ(opens("second"), TV_WRONG_PASSWORD);

    // With this flag the check goes by the second getter. The main getter holds "third"
    // throughout, so the wrong password reported below can only stem from the second one.
    main.verifySecondGetter = 1;
    cPwdGetReady secondCheck("third");
    EXPECT_EQ(TVCheckPassword_pwdObj(context.get(), &secondCheck), TV_OK);
    cPwdGetReady wrongCheck("second");
    EXPECT_EQ(TVCheckPassword_pwdObj(context.get(), &wrongCheck), TV_WRONG_PASSWORD);
    EXPECT_EQ(TVCheckPassword_pwdObj(context.get(), nullptr), TV_MISSING_ARGUMENT);
}

// The second argument of the loop selects the rule: 0 accepts whichever password opens a volume, 1
// only one of the main volume. The same hidden password is tried under both.
TEST_F(ContainerPasswordTest, MainOnlyCountsAHiddenPasswordAsWrong) {
    std::unique_ptr<ITVHeader> header(TVOpenHeader(file.channel(), nullptr));
    ASSERT_TRUE(header);
    addSeed(1, 17);
    TVExtentList* extents = makeList({{40 * 512, 4096}});
    cPwdGetReady hidden("hidden");
    ASSERT_EQ(header->addHiddenPart(extents, nullptr, 0, &hidden.password), TV_OK);
    // The list stays with the caller after addHiddenPart and is freed here.
    extent_list_free(extents);
    // The contexts below read the header from the channel, so the hidden part has to be saved
    // before they can find it.
    ASSERT_EQ(header->saveToChannel(file.channel(), 2), TV_OK);

    Context any(file.channel(), &hidden, kOpenModeDecode);
    EXPECT_EQ(TVPasswordLoop(any.get(), 0), TV_OK);
    EXPECT_EQ(hidden.mainVolumeAccepted, 0);
    EXPECT_EQ(any->volumeInfo.hidden, 1u);
    Context mainOnly(file.channel(), &hidden, kOpenModeDecode);
    EXPECT_EQ(TVPasswordLoop(mainOnly.get(), 1), TV_WRONG_PASSWORD);
}

}  // namespace
