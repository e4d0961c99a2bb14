// The login item model over fake hooks: what each call of the switch does
// with the status, the working flag and the message.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>
#include <vector>

#include "app/settings/login_item_settings_model.h"
#include "base/errors/platform_error.h"
#include "tests/app/settings/main_actor_gate.h"
#include "tests/support/scripted_settings_hooks.h"

namespace tessarine {
namespace {

using Status = LoginItemRegistrationStatus;

// Records every hook call; the registration answers or throws as told.
struct LoginHooks {
    Status loaded = Status::notRegistered;
    std::optional<Status> registered;  // none: the registration throws
    // The wanted values in call order; calls that are held or that fail are in it too.
    std::vector<bool> registrations;
    int loads = 0;
    int opens = 0;
    // Set by the test's own signal handler, not by the hooks.
    bool workingSeen = false;
    testing::MainActorGate registration;
    bool holdRegistration = false;

    // The hooks keep a pointer to this object, so it must stay in place and outlive the model; the
    // tests declare it before the model for that reason.
    std::unique_ptr<LoginItemSettingsHooks> hooks() {
        testing::LoginItemScripts made;
        made.loadStatus = [this]() -> QCoro::Task<Status> {
            ++loads;
            co_return loaded;
        };
        made.setEnabled = [this](bool enabled) -> QCoro::Task<Status> {
            // Recorded before the gate and before the throw, so a test can count a call that has
            // not finished or will fail.
            registrations.push_back(enabled);
            // While held, the call stays suspended here; `registered` is read only after the gate
            // opens, so a test may still change the answer.
            if (holdRegistration) co_await registration;
            if (!registered) throw PlatformError(kPOSIXErrorDomain, EACCES, "The entry could not be written.");
            co_return *registered;
        };
        made.openLoginItems = [this] { ++opens; };
        return std::make_unique<testing::ScriptedLoginItemHooks>(std::move(made));
    }
};

// One call of the switch: refresh() loads `before`, setEnabled(wanted) gets `registered` or an
// error, and `reloaded` is what a status load answers from then on.
struct LoginRow {
    const char* name;
    Status before;
    bool wanted;
    std::optional<Status> registered;
    Status reloaded;
    // A failure shown before the call.
    bool priorMessage;
    // Expected:
    int registrations;
    // Calls that open the system's login items; a row that expects one expects no registration.
    int opens;
    Status after;
    std::optional<QString> message;
};

TEST(LoginItemSettingsModelTest, SwitchFollowsTheStatusRules) {
    const QString failure = QStringLiteral("The entry could not be written.");
    // After a failure the reloaded status is held against the wish. Wanting on, requiresApproval
    // and enabled both count as reached, so no error shows, while notRegistered shows it. Wanting
    // off, notFound counts as reached and enabled does not.
    const std::vector<LoginRow> rows = {
        {"on while approval is pending opens the system's place", Status::requiresApproval, true, Status::enabled,
         Status::requiresApproval, true, 0, 1, Status::requiresApproval, std::nullopt},
        {"on registers", Status::notRegistered, true, Status::enabled, Status::enabled, false, 1, 0, Status::enabled,
         std::nullopt},
        {"on succeeds and clears an old message", Status::notFound, true, Status::enabled, Status::enabled, true, 1, 0,
         Status::enabled, std::nullopt},
        {"a failed registration whose reload needs approval shows nothing", Status::notRegistered, true, std::nullopt,
         Status::requiresApproval, false, 1, 0, Status::requiresApproval, std::nullopt},
        {"a failed registration whose reload is enabled shows nothing", Status::notRegistered, true, std::nullopt,
         Status::enabled, true, 1, 0, Status::enabled, std::nullopt},
        {"a failed registration still unregistered shows the error", Status::notRegistered, true, std::nullopt,
         Status::notRegistered, false, 1, 0, Status::notRegistered, failure},
        {"a failed unregistration still enabled shows the error", Status::enabled, false, std::nullopt, Status::enabled,
         false, 1, 0, Status::enabled, failure},
        {"a failed unregistration that left nothing shows nothing", Status::enabled, false, std::nullopt,
         Status::notFound, false, 1, 0, Status::notFound, std::nullopt},
        {"off while approval is pending unregisters", Status::requiresApproval, false, Status::notRegistered,
         Status::notRegistered, false, 1, 0, Status::notRegistered, std::nullopt},
    };
    for (const LoginRow& row : rows) {
        SCOPED_TRACE(row.name);
        LoginHooks fake;
        fake.loaded = row.before;
        LoginItemSettingsModel model(fake.hooks());
        // Brings the model from its initial status to `before`, since the hooks are the only
        // source of it.
        QCoro::waitFor(model.refresh());
        if (row.priorMessage) {
            // A failed change whose reload does not match the wish leaves its text.
            fake.registered.reset();
            // The preparing call must ask for the opposite of the present state. With
            // requiresApproval, asking for on would open the system's place instead of failing;
            // asking for off throws, the reload still says requiresApproval, and the message
            // stays.
            const bool registered = row.before == Status::enabled || row.before == Status::requiresApproval;
            QCoro::waitFor(model.setEnabled(!registered));
            ASSERT_TRUE(model.errorMessage().has_value());
            // The preparing call was recorded too and would add one to the count checked below.
            fake.registrations.clear();
        }
        ASSERT_EQ(model.status(), row.before);
        fake.registered = row.registered;
        // Changed only now, because the preparing call's reload had to answer `before`.
        fake.loaded = row.reloaded;
        // Connected after the preparation, so only the call under test can set workingSeen.
        QObject::connect(&model, &LoginItemSettingsModel::isWorkingChanged,
                         [&] { fake.workingSeen = fake.workingSeen || model.isWorking(); });
        QCoro::waitFor(model.setEnabled(row.wanted));
        EXPECT_EQ(static_cast<int>(fake.registrations.size()), row.registrations);
        EXPECT_EQ(fake.opens, row.opens);
        // The flag goes up only around a registration; opening the system's place never raises it.
        EXPECT_EQ(fake.workingSeen, row.registrations > 0);
        EXPECT_FALSE(model.isWorking());
        EXPECT_EQ(model.status(), row.after);
        EXPECT_EQ(model.errorMessage(), row.message);
    }
}

TEST(LoginItemSettingsModelTest, CallsWhileWorkingChangeNothing) {
    LoginHooks fake;
    fake.registered = Status::enabled;
    fake.holdRegistration = true;
    LoginItemSettingsModel model(fake.hooks());
    // A QCoro task starts at once, so when setEnabled returns the operation is already inside the
    // hook, waiting at the gate.
    QCoro::Task<> first = model.setEnabled(true);
    ASSERT_TRUE(model.isWorking());
    ASSERT_EQ(fake.registration.waiting(), 1u);

    // A refresh that got through would now be seen as notFound.
    fake.loaded = Status::notFound;
    // Both calls must finish while the gate is still closed; one that waited for it would block
    // the test here.
    QCoro::waitFor(model.setEnabled(false));
    QCoro::waitFor(model.refresh());
    EXPECT_EQ(fake.registrations, std::vector<bool>{true});
    EXPECT_EQ(fake.loads, 0);
    // No load has happened in this test, so this is still the model's initial status.
    EXPECT_EQ(model.status(), Status::notRegistered);
    EXPECT_TRUE(model.isWorking());

    fake.registration.open();
    QCoro::waitFor(std::move(first));
    // `loaded` is notFound by now, so enabled can only come from the registration's own answer.
    EXPECT_EQ(model.status(), Status::enabled);
    EXPECT_FALSE(model.isWorking());
}

TEST(LoginItemSettingsModelTest, StatusNumbersPastTheKnownOnesReadAsNotFound) {
    EXPECT_EQ(loginItemRegistrationStatus(0), Status::notRegistered);
    EXPECT_EQ(loginItemRegistrationStatus(1), Status::enabled);
    EXPECT_EQ(loginItemRegistrationStatus(2), Status::requiresApproval);
    EXPECT_EQ(loginItemRegistrationStatus(3), Status::notFound);
    // 4 and -1 lie just past either end of the known numbers 0 to 3.
    EXPECT_EQ(loginItemRegistrationStatus(4), Status::notFound);
    EXPECT_EQ(loginItemRegistrationStatus(-1), Status::notFound);
}

}  // namespace
}  // namespace tessarine
