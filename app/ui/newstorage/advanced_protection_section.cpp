/*
 * Shows a new container's protection settings as a form and keeps it in step with the model
 * through two one-way paths. A user action runs a small handler that only writes to the model, and
 * refresh() copies the model's values back into the widgets. The pickers store engine ids and raw
 * mode values as item data, so handlers and refresh() work by value, not by position or title.
 * refresh() fills a picker before it selects in it, and keeps its own writes from reaching the
 * handlers as if the user had made them.
 */
#include "app/ui/newstorage/advanced_protection_section.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <filesystem>

#include "app/ui/dialogs/busy_indicator.h"
#include "app/ui/newstorage/new_container_model.h"
#include "app/ui/newstorage/new_storage_sheet_parts.h"

namespace tessarine {
namespace {

constexpr uint32_t kModelessAlgorithm = 230;
constexpr uint32_t kAlgorithmLackingXTS = 176;

// Tells which algorithm and mode pairs the pickers offer as selectable. 230 pairs with no mode at
// all; 176 pairs with any mode except xts, so (176, cbc) is usable and (176, xts) is not.
bool formsUsablePair(uint32_t algorithm, TVCStorageCreationMode mode) {
    if (algorithm == kModelessAlgorithm) return false;
    return !(algorithm == kAlgorithmLackingXTS && mode == TVCStorageCreationMode::xts);
}

QString modeName(TVCStorageCreationMode mode) {
    switch (mode) {
        case TVCStorageCreationMode::cbc:
            return QStringLiteral("CBC");
        case TVCStorageCreationMode::lrw:
            return QStringLiteral("LRW");
        case TVCStorageCreationMode::xts:
            return QStringLiteral("XTS");
    }
    // Reached only by a value outside the three enumerators; the entry would then have an empty
    // title.
    return {};
}

// Gives the picker a QStandardItemModel, which addEntry() relies on for its cast and for disabling
// single entries. The picker owns the model.
QComboBox* makePicker(const QString& name, QWidget* parent) {
    auto* picker = new QComboBox(parent);
    picker->setModel(new QStandardItemModel(picker));
    picker->setAccessibleName(name);
    return picker;
}

// Accepts only pickers made by makePicker(), because the static_cast does not check the model's
// type. The model takes ownership of the entry. A disabled entry stays in the list but the user
// cannot choose it.
void addEntry(QComboBox* picker, const QString& title, uint32_t value, bool enabled) {
    auto* entry = new QStandardItem(title);
    entry->setData(value, Qt::UserRole);
    entry->setEnabled(enabled);
    static_cast<QStandardItemModel*>(picker->model())->appendRow(entry);
}

// Selects by stored value. A value that is not listed gives index -1, which leaves the picker with
// no current entry instead of a wrong one. Disabled entries are found too, so a value the user
// could not pick can still be displayed.
void selectValue(QComboBox* picker, uint32_t value) {
    const int index = picker->findData(value, Qt::UserRole);
    if (picker->currentIndex() != index) picker->setCurrentIndex(index);
}

QLineEdit* makeTextField(const QString& placeholder, const QString& name, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(name);
    return field;
}

// setText() moves the caret to the end and drops the undo history, so it is called only when the
// text really differs. Without the test, a refresh() while the user types in the middle of a field
// would throw the caret to the end after each key.
void setTextKeepingCaret(QLineEdit* field, const std::string& text) {
    const QString wanted = QString::fromStdString(text);
    if (field->text() != wanted) field->setText(wanted);
}

}  // namespace

// Builds all widgets once, connects them, then calls refresh() for the first values and
// visibility. All that depends on the model's state is left to refresh(). The controls that need
// the engine's metadata sit inside settings_, so one call hides them together, while the toggle,
// the busy indicator and the red message stay outside it.
AdvancedProtectionSection::AdvancedProtectionSection(NewContainerModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 8, 0, 8);
    stack->setSpacing(10);
    useCustom_ = new QCheckBox(newStorageText("Use custom protection settings"), this);
    useCustom_->setAccessibleName(useCustom_->text());
    stack->addWidget(useCustom_);
    loading_ = makeBusyIndicator(newStorageText("Loading protection settings"), this);
    stack->addWidget(loading_);

    settings_ = new QWidget(this);
    auto* custom = new QVBoxLayout(settings_);
    custom->setContentsMargins(0, 0, 0, 0);
    custom->setSpacing(10);
    auto* form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(8);
    form->setVerticalSpacing(10);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    algorithm_ = makePicker(newStorageText("Encryption algorithm"), settings_);
    mode_ = makePicker(newStorageText("Encryption mode"), settings_);
    hash_ = makePicker(newStorageText("Hash algorithm"), settings_);
    form->addRow(newStorageText("Encryption algorithm"), algorithm_);
    form->addRow(newStorageText("Encryption mode"), mode_);
    form->addRow(newStorageText("Hash algorithm"), hash_);
    iterations_ = makeTextField(QStringLiteral("16384"), newStorageText("Iterations"), settings_);
    iterations_->setFixedWidth(120);
    form->addRow(newStorageText("Iterations"), iterations_);
    encryptHeader_ = new QCheckBox(newStorageText("Encrypt header"), settings_);
    encryptHeader_->setAccessibleName(encryptHeader_->text());
    form->addRow(encryptHeader_);
    description_ = makeTextField({}, newStorageText("Description"), settings_);
    form->addRow(newStorageText("Description"), description_);
    salt_ = makeTextField(newStorageText("Hexadecimal bytes"), newStorageText("Salt"), settings_);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(salt_->font().pointSizeF() * 0.85);
    salt_->setFont(mono);
    generateSalt_ = new QPushButton(newStorageText("Generate"), settings_);
    generateSalt_->setAccessibleName(newStorageText("Generate salt"));
    auto* saltRow = new QHBoxLayout;
    saltRow->addWidget(salt_, 1);
    saltRow->addWidget(generateSalt_);
    form->addRow(newStorageText("Salt"), saltRow);
    custom->addLayout(form);

    keyFiles_ = new QPushButton(settings_);
    custom->addWidget(keyFiles_, 0, Qt::AlignLeft);
    keyFilesNote_ = makeCaptionNote({}, settings_);
    custom->addWidget(keyFilesNote_);
    auto* certificateRow = new QHBoxLayout;
    certificate_ = new QPushButton(newStorageText("Public Certificate (DER)…"), settings_);
    certificate_->setAccessibleName(certificate_->text());
    removeCertificate_ = new QPushButton(newStorageText("Remove"), settings_);
    removeCertificate_->setAccessibleName(newStorageText("Remove public certificate"));
    certificateRow->addWidget(certificate_);
    certificateRow->addWidget(removeCertificate_);
    certificateRow->addStretch();
    custom->addLayout(certificateRow);
    certificateName_ = makeCaptionNote({}, settings_);
    certificateNote_ = makeCaptionNote(
        newStorageText("The certificate adds an alternative way to open the volume using its PKCS#12 private key. It "
                       "does not make the password mandatory."),
        settings_);
    custom->addWidget(certificateName_);
    custom->addWidget(certificateNote_);
    stack->addWidget(settings_);
    problem_ = makeRedMessage(this);
    stack->addWidget(problem_);

    // toggled also fires when code calls setChecked(), unlike clicked, so refresh() has to block
    // this signal, and likewise that of encryptHeader_.
    connect(useCustom_, &QCheckBox::toggled, this, [this](bool on) { model_.setUseCustomProtection(on); });
    // activated fires only for a choice by the user, not for setCurrentIndex(). The algorithm is
    // stored before the mode is normalized, since normalizing concerns the new algorithm: a mode
    // that suited the old one may not pair with it.
    connect(algorithm_, &QComboBox::activated, this, [this](int index) {
        model_.setAlgorithmID(algorithm_->itemData(index, Qt::UserRole).toUInt());
        model_.normalizeModeForAlgorithm();
    });
    connect(mode_, &QComboBox::activated, this, [this](int index) {
        // A raw value that fromRaw() does not know leaves the model's mode as it was.
        if (auto chosen = TVCStorageCreationModes::fromRaw(mode_->itemData(index, Qt::UserRole).toUInt()))
            model_.setMode(*chosen);
    });
    connect(hash_, &QComboBox::activated, this,
            [this](int index) { model_.setHashID(hash_->itemData(index, Qt::UserRole).toUInt()); });
    // textEdited, unlike textChanged, is not emitted by setText(), so refresh() can write the text
    // fields without blocking their signals.
    connect(iterations_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setIterations(text.toStdString()); });
    connect(encryptHeader_, &QCheckBox::toggled, this, [this](bool on) { model_.setEncryptHeader(on); });
    connect(description_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setContainerDescription(text.toStdString()); });
    connect(salt_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setSaltHex(text.toStdString()); });
    connect(generateSalt_, &QPushButton::clicked, this, [this] { model_.regenerateSalt(); });
    connect(keyFiles_, &QPushButton::clicked, this, [this] { model_.setIsChoosingKeyFiles(true); });
    connect(certificate_, &QPushButton::clicked, this, [this] { model_.choosePublicCertificate(); });
    connect(removeCertificate_, &QPushButton::clicked, this, [this] { model_.removePublicCertificate(); });
    refresh();
}

// Follows the layout from top to bottom, with the salt field before its button; a control added to
// the form needs its place here too.
QList<QWidget*> AdvancedProtectionSection::focusOrder() const {
    return {useCustom_,   algorithm_, mode_,         hash_,     iterations_,  encryptHeader_,
            description_, salt_,      generateSalt_, keyFiles_, certificate_, removeCertificate_};
}

// Lists the algorithms anew only when their ids or the order of these differ from the last fill,
// so that an ordinary refresh() leaves the picker alone. An entry is enabled if at least one of
// its modes forms a usable pair: 176 with cbc and xts is enabled, 176 with xts alone is not, nor
// is an algorithm without modes.
void AdvancedProtectionSection::fillAlgorithms() {
    std::vector<uint32_t> ids;
    if (model_.creationMetadata())
        for (const TVCStorageCreationAlgorithm& algorithm : model_.creationMetadata()->algorithms)
            ids.push_back(algorithm.id);
    if (ids == listedAlgorithms_) return;
    listedAlgorithms_ = ids;
    // Clearing and refilling move the current index, so the picker is silenced meanwhile;
    // refresh() selects the model's value afterwards.
    const QSignalBlocker quiet(algorithm_);
    algorithm_->clear();
    if (!model_.creationMetadata()) return;
    for (const TVCStorageCreationAlgorithm& algorithm : model_.creationMetadata()->algorithms) {
        bool usable = false;
        for (TVCStorageCreationMode mode : algorithm.modes) usable = usable || formsUsablePair(algorithm.id, mode);
        addEntry(algorithm_, QString::fromStdString(algorithm.name), algorithm.id, usable);
    }
}

// Lists the modes of the algorithm selected in the model, not in the picker, with unusable pairs
// disabled.
void AdvancedProtectionSection::fillModes() {
    const TVCStorageCreationAlgorithm* algorithm = model_.selectedAlgorithm();
    // Ids are unsigned 32-bit values, so in 64 bits -1 cannot equal one and can stand for no
    // algorithm.
    const int64_t shownFor = algorithm ? int64_t(algorithm->id) : -1;
    // The count is compared as well as the id, so the same algorithm arriving with a different
    // number of modes is listed again.
    if (shownFor == listedModesOf_ && mode_->count() == int(algorithm ? algorithm->modes.size() : 0)) return;
    listedModesOf_ = shownFor;
    const QSignalBlocker quiet(mode_);
    mode_->clear();
    if (!algorithm) return;
    for (TVCStorageCreationMode mode : algorithm->modes)
        addEntry(mode_, modeName(mode), TVCStorageCreationModes::rawValue(mode), formsUsablePair(algorithm->id, mode));
}

// Works like fillAlgorithms(), but each hash is selectable.
void AdvancedProtectionSection::fillHashes() {
    std::vector<uint32_t> ids;
    if (model_.creationMetadata())
        for (const TVCStorageCreationHash& hash : model_.creationMetadata()->hashes) ids.push_back(hash.id);
    if (ids == listedHashes_) return;
    listedHashes_ = ids;
    const QSignalBlocker quiet(hash_);
    hash_->clear();
    if (!model_.creationMetadata()) return;
    for (const TVCStorageCreationHash& hash : model_.creationMetadata()->hashes)
        addEntry(hash_, QString::fromStdString(hash.name), hash.id, true);
}

// Safe to call repeatedly, since it reads the model and changes only widgets and the record of
// what the pickers list. While the settings are hidden their widgets keep old values; they are
// brought up to date in the same call that shows them again.
void AdvancedProtectionSection::refresh() {
    const NewContainerModel& model = model_;
    const bool custom = model.useCustomProtection();
    {
        const QSignalBlocker quiet(useCustom_);
        useCustom_->setChecked(custom);
    }
    loading_->setVisible(custom && model.isLoadingMetadata());
    // The form needs loaded metadata, because the pickers have nothing to list without it.
    const bool settingsShown = custom && !model.isLoadingMetadata() && model.creationMetadata().has_value();
    settings_->setVisible(settingsShown);
    if (settingsShown) {
        // Filling comes before selecting: selectValue() can find only what is already listed.
        fillAlgorithms();
        fillModes();
        fillHashes();
        {
            const QSignalBlocker quiet(algorithm_);
            selectValue(algorithm_, model.algorithmID());
        }
        {
            const QSignalBlocker quiet(mode_);
            selectValue(mode_, TVCStorageCreationModes::rawValue(model.mode()));
        }
        {
            const QSignalBlocker quiet(hash_);
            selectValue(hash_, model.hashID());
        }
        setTextKeepingCaret(iterations_, model.iterations());
        {
            const QSignalBlocker quiet(encryptHeader_);
            encryptHeader_->setChecked(model.encryptHeader());
        }
        setTextKeepingCaret(description_, model.containerDescription());
        setTextKeepingCaret(salt_, model.saltHex());
        generateSalt_->setEnabled(!model.isGeneratingSalt());
        // The count is part of the title, so the accessible name is set again with it.
        const QString keyFilesTitle = newStorageText("Key Files (%1)…").arg(model.keyFiles().size());
        keyFiles_->setText(keyFilesTitle);
        keyFiles_->setAccessibleName(keyFilesTitle);
        const bool certified = model.publicCertificate().has_value();
        keyFilesNote_->setVisible(!model.keyFiles().empty());
        keyFilesNote_->setText(certified ? newStorageText("These key files are required for password-based access. "
                                                          "The certificate provides a separate way to open the volume.")
                                         : newStorageText("Keep these key files unchanged. They are required to open "
                                                          "this storage."));
        // Choosing is also blocked while a choice is under way; removal depends only on whether
        // the model is working.
        certificate_->setEnabled(!model.isWorking() && !model.isChoosingPublicCertificate());
        removeCertificate_->setVisible(certified);
        removeCertificate_->setEnabled(!model.isWorking());
        certificateName_->setVisible(certified);
        certificateNote_->setVisible(certified);
        if (certified) {
            // Shows only the last path component, so /a/b/site.der appears as site.der.
            const QString name =
                QString::fromStdString(std::filesystem::path(model.publicCertificate()->url).filename().string());
            certificateName_->setText(name);
            certificateName_->setAccessibleName(name);
        }
    }
    // Set outside the settings block so that a metadata error shows even though the form is then
    // hidden. That error comes before the validation message, and with custom protection off the
    // message stays empty whatever the model holds.
    std::optional<std::string> problem;
    if (custom) problem = model.metadataError() ? model.metadataError() : model.protectionValidationMessage();
    showMessage(problem_, problem);
}

}  // namespace tessarine
