/*
 * Shows one row per cloud provider and keeps it in step with the model. The constructor makes the
 * row widgets once; after that three model signals lead to follow, which passes each row to
 * showRow. There the static row function works out from the model what should be shown, and the
 * buttons are replaced only when the offered actions differ from those on screen. A click goes out
 * through the perform callback, and its outcome comes back through the model's signals.
 */
#include "app/ui/shell/popover_cloud_accounts.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "app/cloud/cloud_browser_model.h"
#include "app/ui/shell/eliding_label.h"
#include "app/ui/shell/popover_action_row.h"

namespace tessarine {
namespace {

QString accountsText(const char* text) { return QApplication::translate("MenuBarPopover", text); }

QString providerName(CloudProviderKind provider) {
    // The length is passed along with the data, so the name does not need a terminating zero.
    return QString::fromUtf8(cloudProviderDisplayName(provider).data(),
                             static_cast<qsizetype>(cloudProviderDisplayName(provider).size()));
}

// Who the stored account is: its e-mail address, else its name.
QString accountIdentity(const CloudAccountRecord& account) {
    // An empty address counts as a missing one, so the display name is used in its place.
    if (account.email && !account.email->empty()) return QString::fromStdString(*account.email);
    return QString::fromStdString(account.displayName);
}

}  // namespace

// Reads the model and touches no widget, so it can be called without a popover. Every result
// offers at least one action.
PopoverCloudAccounts::Row PopoverCloudAccounts::row(const CloudBrowserModel& model, CloudProviderKind provider) {
    Row row;
    row.title = providerName(provider);
    // Set before the early return, so a provider without a stored account can also show as
    // working, as when its first sign-in runs.
    row.isWorking = model.workingProviders().contains(provider);
    const auto account = model.accounts().find(provider);
    if (account == model.accounts().end()) {
        row.detail = accountsText("Not connected");
        row.actions = {CloudAccountAction::connect};
        return row;
    }
    // The account is stored either way; this decides the state word and whether Disconnect is
    // offered. An account named Work gives "Work · Connected" with two buttons, or "Work ·
    // Disconnected" with Log Out alone.
    const bool connected = model.connectedProviders().contains(provider);
    QStringList parts;
    // With neither address nor name the part is left out, so the detail is just the state, without
    // a leading separator.
    if (const QString identity = accountIdentity(account->second); !identity.isEmpty()) parts.append(identity);
    parts.append(accountsText(connected ? "Connected" : "Disconnected"));
    row.detail = parts.join(QString::fromUtf8(" · "));
    if (connected) {
        row.actions = {CloudAccountAction::disconnect, CloudAccountAction::logOut};
    } else {
        row.actions = {CloudAccountAction::logOut};
    }
    return row;
}

QString PopoverCloudAccounts::sectionTitle() { return accountsText("Cloud Accounts").toUpper(); }

QString PopoverCloudAccounts::actionTitle(CloudAccountAction action) {
    switch (action) {
        case CloudAccountAction::connect:
            return accountsText("Connect");
        case CloudAccountAction::disconnect:
            return accountsText("Disconnect");
        case CloudAccountAction::logOut:
            return accountsText("Log Out");
    }
    return {};
}

QString PopoverCloudAccounts::actionAccessibleName(CloudAccountAction action, CloudProviderKind provider) {
    switch (action) {
        case CloudAccountAction::connect:
            // The whole phrase is translated before the name goes in, so a language can place the
            // provider where its grammar wants it.
            return accountsText("Connect %1").arg(providerName(provider));
        case CloudAccountAction::disconnect:
            return accountsText("Disconnect %1").arg(providerName(provider));
        case CloudAccountAction::logOut:
            return accountsText("Log Out of %1").arg(providerName(provider));
    }
    return {};
}

// The model is held by reference and not owned. The callback may be empty, in which case the
// buttons are shown but disabled.
PopoverCloudAccounts::PopoverCloudAccounts(CloudBrowserModel& model, Perform perform, QWidget* parent)
    : QWidget(parent), model_(model), perform_(std::move(perform)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QLabel(sectionTitle(), this);
    QFont headerFont = header->font();
    headerFont.setPixelSize(10);
    headerFont.setWeight(QFont::Medium);
    headerFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    header->setFont(headerFont);
    header->setContentsMargins(PopoverActionRow::kPadding, 11, PopoverActionRow::kPadding, 4);
    QPalette secondary = header->palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    header->setPalette(secondary);
    layout->addWidget(header);

    for (const CloudProviderKind provider : kAllCloudProviders) {
        auto* rowWidget = new QWidget(this);
        rowWidget->setMinimumHeight(PopoverActionRow::kHeight + 4);
        auto* line = new QHBoxLayout(rowWidget);
        line->setContentsMargins(PopoverActionRow::kPadding, 0, PopoverActionRow::kPadding, 0);
        line->setSpacing(PopoverActionRow::kLabelSpacing);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        RowWidgets widgets;
        widgets.title = new ElidingLabel(rowWidget);
        QFont titleFont = widgets.title->font();
        titleFont.setPixelSize(PopoverActionRow::kTitlePixelSize);
        widgets.title->setFont(titleFont);
        texts->addWidget(widgets.title);
        widgets.detail = new ElidingLabel(rowWidget);
        QFont detailFont = widgets.detail->font();
        detailFont.setPixelSize(11);
        widgets.detail->setFont(detailFont);
        widgets.detail->setPalette(secondary);
        texts->addWidget(widgets.detail);
        line->addLayout(texts, 1);
        // The buttons have a container of their own, so showRow can swap them without disturbing
        // the texts beside them.
        widgets.buttons = new QWidget(rowWidget);
        auto* buttons = new QHBoxLayout(widgets.buttons);
        buttons->setContentsMargins(0, 0, 0, 0);
        buttons->setSpacing(6);
        line->addWidget(widgets.buttons);
        layout->addWidget(rowWidget);
        // The stored state starts with no actions, which differs from anything row returns, so the
        // first showRow always makes the buttons.
        rows_.emplace(provider, std::move(widgets));
    }

    connect(&model_, &CloudBrowserModel::accountsChanged, this, &PopoverCloudAccounts::follow);
    connect(&model_, &CloudBrowserModel::connectedProvidersChanged, this, &PopoverCloudAccounts::follow);
    connect(&model_, &CloudBrowserModel::workingProvidersChanged, this, &PopoverCloudAccounts::follow);
    // The signals report later changes, so the rows are filled once here with what the model
    // already holds.
    follow();
}

void PopoverCloudAccounts::follow() {
    // The signals are handled without regard to which provider changed. Going through all rows
    // costs little, as unchanged buttons are kept.
    for (auto& [provider, widgets] : rows_) showRow(provider, widgets);
}

void PopoverCloudAccounts::showRow(CloudProviderKind provider, RowWidgets& widgets) {
    const Row wanted = row(model_, provider);
    widgets.title->setText(wanted.title);
    widgets.detail->setText(wanted.detail);
    // The label may shorten its text to fit, so the tooltip carries it in full.
    widgets.detail->setToolTip(wanted.detail);
    widgets.detail->setAccessibleName(wanted.detail);
    // The same buttons stay, and keep the keyboard, while the actions do.
    if (wanted.actions != widgets.shown.actions) {
        // The clicked button may be among the old ones: they go once its signal is done.
        for (auto& [action, button] : widgets.actions) {
            button->hide();
            // Without a parent the button leaves the layout at once and takes no space beside its
            // successors, though the object lives on until the event loop deletes it.
            button->setParent(nullptr);
            button->deleteLater();
        }
        // Drops the pointers before the objects go, so neither the enabling loop below nor
        // button() can reach an old one.
        widgets.actions.clear();
        // The list's order is the order on screen, from left to right; the map below is just for
        // lookup.
        for (const CloudAccountAction action : wanted.actions) {
            auto* button = new QPushButton(actionTitle(action), widgets.buttons);
            button->setAccessibleName(actionAccessibleName(action, provider));
            button->setToolTip(button->accessibleName());
            button->setFocusPolicy(Qt::StrongFocus);
            // Return runs the button in focus, as Space does.
            button->setAutoDefault(true);
            connect(button, &QPushButton::clicked, this, [this, action, provider] {
                if (perform_) perform_(action, provider);
            });
            widgets.buttons->layout()->addWidget(button);
            // Made after the row came on screen, a button shows only when told.
            button->setVisible(true);
            widgets.actions[action] = button;
        }
    }
    // Done outside the rebuild, since work can start or end while the actions stay the same. When
    // a connected provider begins to disconnect, the same two buttons remain and are merely
    // disabled.
    for (auto& [action, button] : widgets.actions) button->setEnabled(perform_ && !wanted.isWorking);
    // Recorded last, as the comparison above needs the previous state.
    widgets.shown = wanted;
}

// Throws std::out_of_range for a provider without a row, as do the two lookups below.
QString PopoverCloudAccounts::titleText(CloudProviderKind provider) const { return rows_.at(provider).title->text(); }

QString PopoverCloudAccounts::detailText(CloudProviderKind provider) const { return rows_.at(provider).detail->text(); }

// Returns null when the row does not offer the action at present. The pointer holds until the
// row's actions next change, so look it up anew after a model update.
QPushButton* PopoverCloudAccounts::button(CloudProviderKind provider, CloudAccountAction action) const {
    const RowWidgets& widgets = rows_.at(provider);
    const auto found = widgets.actions.find(action);
    return found == widgets.actions.end() ? nullptr : found->second;
}

}  // namespace tessarine
