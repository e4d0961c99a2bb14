/*
 * Builds the settings form once, in the constructor, and afterwards only updates its widgets. A
 * click on a simple setting goes through store() into the defaults file; observer_ reports the
 * change and refreshFromDefaults() brings the controls and captions in line with the file, which
 * holds the state. The login item and the SMB switch instead start an asynchronous task, and their
 * boxes are first put back to the known state until the change has been made. The first showing
 * also starts appear(), which fetches the models' states one after another.
 */
#include "app/ui/settings/settings_view.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <array>

#include "app/records/saved_passwords.h"
#include "app/runtime/error_texts.h"
#include "app/runtime/owned_task.h"
#include "app/runtime/storage_creation_type.h"
#include "app/runtime/user_defaults_observer.h"
#include "app/settings/automatic_ejection_settings.h"
#include "app/settings/quit_credential_behavior.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/settings/live_settings_services.h"
#include "app/ui/settings/saved_passwords_section.h"
#include "app/ui/settings/settings_confirmation.h"
#include "app/ui/settings/settings_texts.h"
#include "app/ui/settings/storage_protection_section.h"

namespace tessarine {
namespace {

constexpr const char* kMountAfterCreatingKey = "MountAfterCreating";
// The combo box is filled in this order and its index is used directly as an index here, so index
// 2 stands for 30 minutes both when reading and when storing.
constexpr std::array<int64_t, 4> kInactivityMinuteChoices = {5, 15, 30, 60};
// A button's id is its position in this array, while refreshFromDefaults() finds the button by the
// enumerator's numeric value. The order here therefore has to match the values of the enumerators.
constexpr std::array<QuitCredentialBehavior, 2> kQuitBehaviors = {QuitCredentialBehavior::disconnect,
                                                                  QuitCredentialBehavior::logOut};

// Checks `chosen` alone; none at all when `chosen` is null.
void selectOnly(QButtonGroup* group, QAbstractButton* chosen) {
    // An exclusive group refuses to uncheck its checked button, so exclusivity has to be lifted
    // before the state with no choice can be set.
    group->setExclusive(false);
    // setChecked() emits no clicked signal, so the group's idClicked handler does not run and
    // nothing is written back.
    for (QAbstractButton* button : group->buttons()) button->setChecked(button == chosen);
    group->setExclusive(true);
}

// The layout is installed by constructing it with the box as its parent; rowsOf() relies on it
// being a QVBoxLayout.
QGroupBox* makeSection(const char* header, QWidget* parent) {
    auto* section = new QGroupBox(settingsText(header), parent);
    new QVBoxLayout(section);
    return section;
}

// The cast is unchecked, so pass only boxes that come from makeSection().
QVBoxLayout* rowsOf(QGroupBox* section) { return static_cast<QVBoxLayout*>(section->layout()); }

}  // namespace

SettingsView::SettingsView(LoginItemSettingsModel* loginItem, SavedPasswordSettingsModel* savedPasswords,
                           StorageGuardSettingsModel& storageProtection, AlertPresenter& alerts,
                           std::unique_ptr<Services> services, QWidget* parent)
    : QScrollArea(parent),
      loginItem_(loginItem),
      savedPasswords_(savedPasswords),
      storageProtection_(&storageProtection),
      alerts_(alerts),
      services_(std::move(services)) {
    // The view becomes the parent of both models, so Qt deletes them with it. The protection model
    // gets no new parent and is only watched through a QPointer.
    loginItem_->setParent(this);
    savedPasswords_->setParent(this);
    setWindowTitle(windowTitle());
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMinimumSize(540, 360);
    resize(sizeHint());
    // The form has to exist before the signals are connected and before the two refresh calls at
    // the end, because the refresh methods write to its widgets without checking for null.
    setWidget(buildForm());

    observer_ = new UserDefaultsObserver(services_->defaultsFile, this);
    connect(observer_, &UserDefaultsObserver::changed, this, &SettingsView::refreshFromDefaults);
    connect(loginItem_, &LoginItemSettingsModel::statusChanged, this, &SettingsView::refreshLoginItem);
    connect(loginItem_, &LoginItemSettingsModel::isWorkingChanged, this, &SettingsView::refreshLoginItem);
    connect(loginItem_, &LoginItemSettingsModel::errorMessageChanged, this, &SettingsView::refreshLoginItem);
    // The cast yields null when the running application object has no GUI; the view then does
    // without the refresh on activation.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) applicationBecameActive();
        });
    }
    // The store tells its observers on the thread that changed it; the
    // view's pointer is read on the main actor only.
    passwordObserverTarget_ = std::make_shared<QPointer<SettingsView>>(this);
    passwordObserver_ = SavedPasswordStore::addChangeObserver([target = passwordObserverTarget_] {
        // The call is queued on the application object, not on the view, so that nothing touches
        // the view from the notifying thread. The lambda shares ownership of the QPointer, which
        // therefore outlives the view and is null by the time a late call arrives.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target] {
                if (*target) (*target)->savedPasswordsChanged();
            },
            Qt::QueuedConnection);
    });
    // The controls are created without their stored values; these two calls give them their first
    // state.
    refreshFromDefaults();
    refreshLoginItem();
}

// Ends further notifications. A call that was queued before this point finds the QPointer cleared
// and does nothing.
SettingsView::~SettingsView() { SavedPasswordStore::removeChangeObserver(passwordObserver_); }

// Reuses the text with the ellipsis and strips the character after the lookup, so "Settings…"
// gives "Settings".
QString SettingsView::windowTitle() { return settingsText("Settings…").remove(QStringLiteral("…")); }

// Creates a check box tied to one boolean key and registers it in switches_, from which
// refreshFromDefaults() sets it. Listening to clicked, not toggled, keeps those programmatic
// changes from being stored again. The key is kept as a bare pointer, so it has to outlive the
// view, as a string constant does.
QCheckBox* SettingsView::addBoundSwitch(const char* text, const char* key, bool initial, QWidget* parent) {
    auto* control = new QCheckBox(settingsText(text), parent);
    control->setAccessibleName(control->text());
    switches_.push_back({control, key, initial});
    connect(control, &QCheckBox::clicked, this, [this, key](bool on) { store(key, on); });
    return control;
}

// Creates the sections from top to bottom and connects the handlers. Captions that depend on a
// setting start empty and are filled by the first refresh.
QWidget* SettingsView::buildForm() {
    auto* form = new QWidget(this);
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(14);

    column->addWidget(
        addBoundSwitch("Show the volume in Finder after mounting", UserDefaults::kRevealAfterMount, true, form));

    // The QPointer cannot be null yet: the constructor has just set it from a reference.
    protection_ = new StorageProtectionSection(*storageProtection_, alerts_, form);
    column->addWidget(protection_);

    QGroupBox* startup = makeSection("Startup", form);
    login_ = new QCheckBox(settingsText("Open Tessarine Mount at login"), startup);
    login_->setAccessibleName(login_->text());
    connect(login_, &QCheckBox::clicked, this, [this](bool on) {
        // Qt has already flipped the box when clicked arrives. This puts it back to the model's
        // status, and it changes only when the model reports a new one.
        refreshLoginItem();
        startOwnedTask(this, [on](TaskOwner<SettingsView> self) { return self->loginItem_->setEnabled(on); });
    });
    loginError_ = makeErrorCaptionLabel(startup);
    rowsOf(startup)->addWidget(login_);
    rowsOf(startup)->addWidget(loginError_);
    column->addWidget(startup);

    // Archives can always be made here, so the type picker is always shown.
    QGroupBox* creation = makeSection("New storages", form);
    auto* typeLabel = new QLabel(settingsText("Default type for new storage"), creation);
    rowsOf(creation)->addWidget(typeLabel);
    storageType_ = new QButtonGroup(creation);
    for (const StorageCreationType kind : kAllStorageCreationTypes) {
        auto* option = new QRadioButton(QString::fromStdString(displayName(kind)), creation);
        option->setAccessibleName(option->text());
        // The id is the position in kAllStorageCreationTypes, which the click handler uses to find
        // the type. Reading goes by the enumerator's value, so both have to agree.
        storageType_->addButton(option, static_cast<int>(storageTypeOptions_.size()));
        storageTypeOptions_ << option;
        rowsOf(creation)->addWidget(option);
    }
    // idClicked comes only from a user's click, so selectOnly() does not trigger a write. The raw
    // text is stored, not the id, and so the file does not depend on the order of the buttons.
    connect(storageType_, &QButtonGroup::idClicked, this, [this](int id) {
        store(UserDefaults::kDefaultStorageCreationType,
              std::string(rawValue(kAllStorageCreationTypes[static_cast<size_t>(id)])));
    });
    storageTypeCaption_ = makeCaptionLabel(QString(), creation);
    rowsOf(creation)->addWidget(storageTypeCaption_);
    rowsOf(creation)->addWidget(addBoundSwitch("Mount after creating", kMountAfterCreatingKey, true, creation));
    column->addWidget(creation);

    QGroupBox* smb = makeSection("SMB storages", form);
    smb_ = new QCheckBox(settingsText("Allow writing to SMB storages"), smb);
    smb_->setAccessibleName(smb_->text());
    connect(smb_, &QCheckBox::clicked, this, [this](bool on) {
        // The lambda is not a coroutine itself; it passes the flag by value to changeSMBWrites(),
        // whose frame keeps it across the suspension.
        startOwnedTask(this, [on](TaskOwner<SettingsView> self) { return changeSMBWrites(self, on); });
    });
    rowsOf(smb)->addWidget(smb_);
    // The explanation is chosen once, when the form is built, so allowsSMBStorageAccess has to be
    // set before the services are handed to the view.
    if (services_->allowsSMBStorageAccess) {
        rowsOf(smb)->addWidget(makeCaptionLabel(
            settingsText("When off, SMB storages open read-only; creation and password changes on SMB are disabled. "
                         "The in-use mark is still maintained. Safely eject writable SMB storages before turning "
                         "this off."),
            smb));
        rowsOf(smb)->addWidget(makeCaptionLabel(
            settingsText("When creating on SMB, a file or storage with the same name can still be overwritten if it "
                         "appears between the final name check and the rename."),
            smb));
    } else {
        rowsOf(smb)->addWidget(makeCaptionLabel(
            settingsText("This edition opens local storages read-only. SMB storage access is unavailable."), smb));
    }
    column->addWidget(smb);

    QGroupBox* quitting = makeSection("When quitting Tessarine Mount", form);
    quitBehavior_ = new QButtonGroup(quitting);
    for (const QuitCredentialBehavior behavior : kQuitBehaviors) {
        auto* option = new QRadioButton(settingsText(title(behavior)), quitting);
        option->setAccessibleName(option->text());
        // The option's own text does not say when it applies, so a screen reader gets the
        // section's heading as well.
        option->setAccessibleDescription(settingsText("When quitting Tessarine Mount"));
        quitBehavior_->addButton(option, static_cast<int>(quitOptions_.size()));
        quitOptions_ << option;
        rowsOf(quitting)->addWidget(option);
    }
    connect(quitBehavior_, &QButtonGroup::idClicked, this, [this](int id) {
        store(kStorageQuitCredentialBehaviorKey, std::string(rawValue(kQuitBehaviors[static_cast<size_t>(id)])));
    });
    rowsOf(quitting)->addWidget(makeCaptionLabel(settingsText("All mounted storages are ejected."), quitting));
    quitCaption_ = makeCaptionLabel(QString(), quitting);
    rowsOf(quitting)->addWidget(quitCaption_);
    column->addWidget(quitting);

    QGroupBox* ejection = makeSection("Automatic Ejection", form);
    rowsOf(ejection)->addWidget(addBoundSwitch("Eject when the screen is locked",
                                               AutomaticEjectionSettings::kOnScreenLockKey, false, ejection));
    rowsOf(ejection)->addWidget(addBoundSwitch("Eject before this Mac goes to sleep",
                                               AutomaticEjectionSettings::kBeforeSleepKey, false, ejection));
    rowsOf(ejection)->addWidget(addBoundSwitch("Eject when switching users or logging out",
                                               AutomaticEjectionSettings::kOnSessionChangeKey, false, ejection));
    auto* inactivity = new QHBoxLayout;
    // Kept in a member besides its entry in switches_, because its state decides whether the
    // period can be chosen.
    afterInactivity_ =
        addBoundSwitch("Eject after inactivity", AutomaticEjectionSettings::kAfterInactivityKey, false, ejection);
    inactivity->addWidget(afterInactivity_, 0, Qt::AlignVCenter);
    inactivity->addStretch();
    inactivityMinutes_ = new QComboBox(ejection);
    inactivityMinutes_->setFixedWidth(120);
    inactivityMinutes_->setAccessibleName(settingsText("Inactivity period"));
    for (const int64_t minutes : kInactivityMinuteChoices)
        inactivityMinutes_->addItem(settingsText("%lld minutes", {std::to_string(minutes)}),
                                    QVariant::fromValue<qlonglong>(minutes));
    // activated is emitted only for a choice by the user, unlike currentIndexChanged, so setting
    // the index in a refresh does not store it again.
    connect(inactivityMinutes_, &QComboBox::activated, this, [this](int index) {
        store(AutomaticEjectionSettings::kInactivityMinutesKey, kInactivityMinuteChoices[static_cast<size_t>(index)]);
    });
    inactivity->addWidget(inactivityMinutes_, 0, Qt::AlignVCenter);
    rowsOf(ejection)->addLayout(inactivity);
    rowsOf(ejection)->addWidget(makeCaptionLabel(
        settingsText("Applies to all mounted storages. Busy storages remain mounted; force eject is never used."),
        ejection));
    column->addWidget(ejection);

    passwords_ = new SavedPasswordsSection(*savedPasswords_, alerts_, form);
    column->addWidget(passwords_);
    column->addStretch();
    return form;
}

// Reads the settings anew and overwrites what the controls show. It runs on construction, on each
// showing, when observer_ reports a change, around an SMB change and after a failed store(), so it
// must not write to the defaults itself.
void SettingsView::refreshFromDefaults() {
    const UserDefaults defaults(services_->defaultsFile);
    for (const BoundSwitch& bound : switches_)
        bound.control->setChecked(defaults.boolValue(bound.key).value_or(bound.initial));

    // A missing or mistyped value shows the initial one; a text that names
    // no option selects none.
    const std::string type = defaults.stringValue(UserDefaults::kDefaultStorageCreationType).value_or("tva");
    const std::optional<StorageCreationType> kind = storageCreationTypeFromRawValue(type);
    // The enumerator's value serves as the index into the options, which were added in the order
    // of kAllStorageCreationTypes.
    selectOnly(storageType_, kind ? storageTypeOptions_[static_cast<int>(*kind)] : nullptr);
    // Compares the stored text, not the parsed kind: a text such as "abc" selects no button but
    // still shows the TVA caption.
    storageTypeCaption_->setText(
        settingsText(type == "tvc" ? "TVC containers have a fixed size selected when they are created."
                                   : "TVA archives grow as files are added and do not require a size setting."));

    refreshSMB(defaults);

    const std::string quit = defaults.stringValue(kStorageQuitCredentialBehaviorKey).value_or("disconnect");
    const std::optional<QuitCredentialBehavior> behavior = quitCredentialBehavior(quit);
    // Works like the storage type above: an unknown text leaves both buttons unchecked, while the
    // caption falls back to the one for "disconnect".
    selectOnly(quitBehavior_, behavior ? quitOptions_[static_cast<int>(*behavior)] : nullptr);
    quitCaption_->setText(settingsText(
        quit == "logOut" ? "Delete all saved storage passwords and clear the Open Recent list. You will need to "
                           "select each storage and enter its password again."
                         : "Only storages that are mounted when quitting and have a saved password are reopened."));

    const AutomaticEjectionSettings ejection = AutomaticEjectionSettings::current(defaults);
    const auto shown =
        std::find(kInactivityMinuteChoices.begin(), kInactivityMinuteChoices.end(), ejection.inactivityMinutes);
    // The distance from the start of the array is the combo box index: 5 minutes give 0 and 60
    // give 3.
    inactivityMinutes_->setCurrentIndex(static_cast<int>(shown - kInactivityMinuteChoices.begin()));
    // Has to come after the loop over switches_, which has just set this box from the file; read
    // earlier, it would still give the old state.
    inactivityMinutes_->setEnabled(afterInactivity_->isChecked());
}

// Without SMB access the box is unchecked and disabled even when the file holds true; the stored
// value itself is left alone. While a change is being applied the box is disabled too, but goes on
// showing the stored value.
void SettingsView::refreshSMB(const UserDefaults& defaults) {
    const bool access = services_->allowsSMBStorageAccess;
    smb_->setChecked(access && defaults.boolValue(UserDefaults::kAllowSMBStorageWrites).value_or(false));
    smb_->setEnabled(access && !changingSMBWrites_);
}

// Shows the model's state as a whole, so one handler serves its three signals. Any status other
// than enabled leaves the box unchecked.
void SettingsView::refreshLoginItem() {
    login_->setChecked(loginItem_->status() == LoginItemRegistrationStatus::enabled);
    login_->setEnabled(!loginItem_->isWorking());
    showErrorCaption(loginError_, loginItem_->errorMessage());
}

// Writes one value at once. On success nothing is updated here, because the change comes back
// through observer_ and refreshes the dependent captions and controls.
void SettingsView::store(const char* key, const nlohmann::json& value) {
    try {
        UserDefaults(services_->defaultsFile).set(key, value);
    } catch (const std::exception& error) {
        qWarning("could not store the setting %s: %s", key, error.what());
        // The click has already changed the control, so a failed write is followed by a refresh
        // that returns it to what the file holds.
        refreshFromDefaults();
    }
}

void SettingsView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // Done on each showing, while the fetching of the models' states below is started only on the
    // first.
    refreshFromDefaults();
    if (shownOnce_) return;
    // Set before the task starts, so hiding and showing the view again while the task is still
    // running does not start a second one.
    shownOnce_ = true;
    startOwnedTask(this, &SettingsView::appear);
}

QCoro::Task<> SettingsView::appear(TaskOwner<SettingsView> self) {
    // The reader's rule decides the minutes; the window then stores them, so
    // that the key holds one of the four from now on.
    const UserDefaults defaults(self->services_->defaultsFile);
    // store() catches a failed write, so the steps below run in that case too.
    self->store(AutomaticEjectionSettings::kInactivityMinutesKey,
                AutomaticEjectionSettings::current(defaults).inactivityMinutes);
    co_await self->loginItem_->refresh();
    co_await self->savedPasswords_->reload();
    // The earlier awaits give the application time to delete the model, so the pointer is looked
    // at only now.
    if (QPointer<StorageGuardSettingsModel> protection = self->storageProtection_) co_await protection->refreshStatus();
    // Reached only when the awaits above have ended without an exception.
    self->appeared_ = true;
}

void SettingsView::applicationBecameActive() {
    // This lambda is itself a coroutine, so it captures nothing: its parameter lives in the
    // coroutine frame, whereas captures would live only as long as the lambda object.
    startOwnedTask(this, [](TaskOwner<SettingsView> self) -> QCoro::Task<> {
        co_await self->loginItem_->refresh();
        if (QPointer<StorageGuardSettingsModel> protection = self->storageProtection_)
            co_await protection->refreshStatus();
    });
}

void SettingsView::savedPasswordsChanged() {
    startOwnedTask(this, [](TaskOwner<SettingsView> self) { return self->savedPasswords_->reload(); });
}

// Applies the SMB switch through the write policy instead of store(). The flag spans the whole
// await, and a failure is reported only after the switch has returned to the stored state.
QCoro::Task<> SettingsView::changeSMBWrites(TaskOwner<SettingsView> self, bool allowed) {
    // A second request during a running change is dropped, not queued.
    if (self->changingSMBWrites_ || !self->services_->allowsSMBStorageAccess) co_return;
    self->changingSMBWrites_ = true;
    // With the flag already set, this disables the switch and undoes the click until the policy
    // has answered.
    self->refreshFromDefaults();
    std::optional<QString> failure;
    try {
        co_await self->services_->applySMBWritePolicy(allowed);
    } catch (const std::exception& error) {
        // The text is only kept here, so that success and failure share the steps that clear the
        // flag and refresh the view.
        failure = QString::fromStdString(userFacingErrorText(error));
    }
    SettingsView& view = self.get();
    view.changingSMBWrites_ = false;
    // The policy stored the value on success; on failure the key is as it was.
    view.refreshFromDefaults();
    if (!failure) co_return;
    // Runs the modal alert from the event loop, after this coroutine has finished, instead of
    // inside it. With the view as the timer's context the call is dropped if the view is destroyed
    // first, which is why the captured reference holds. The message is copied, as the coroutine's
    // variables are gone by then.
    QTimer::singleShot(0, &view, [&view, message = *failure] {
        view.alerts_.runModal(settingsAlert(settingsText("SMB storages"), message));
    });
}

// The two models are created here without a parent and taken over by the constructor. With a null
// `parent` the caller owns the returned view.
SettingsView* SettingsView::makeLive(StorageGuardSettingsModel& storageProtection, AlertPresenter& alerts,
                                     VolumeManager& manager, std::function<QCoro::Task<void>()> signalCloudWorkingSet,
                                     QWidget* parent) {
    return new SettingsView(LoginItemSettingsModel::makeLive(),
                            SavedPasswordSettingsModel::makeLive(std::move(signalCloudWorkingSet)), storageProtection,
                            alerts, std::make_unique<LiveSettingsServices>(manager), parent);
}

}  // namespace tessarine
