#pragma once

// The popover's cloud accounts: under a section header, one row per provider
// with the state of its stored account and the actions it offers. Signed
// out: Connect. Connected: Disconnect and Log Out. Disconnected: Log Out, as
// the disconnected mark goes only with a log out, after which Connect signs
// in again. The rows follow the model; a provider being worked on keeps its
// buttons disabled.

#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

#include "app/ui/shell/command_targets.h"

class QLabel;
class QPushButton;

namespace tessarine {

class CloudBrowserModel;

class PopoverCloudAccounts final : public QWidget {
    Q_OBJECT

public:
    // What one provider's row says and offers.
    struct Row {
        QString title;
        QString detail;
        std::vector<CloudAccountAction> actions;
        bool isWorking = false;
        friend bool operator==(const Row&, const Row&) = default;
    };
    static Row row(const CloudBrowserModel& model, CloudProviderKind provider);
    static QString sectionTitle();
    // "Connect", "Disconnect", "Log Out".
    static QString actionTitle(CloudAccountAction action);
    // The button's accessible name: "Connect Dropbox", "Log Out of Dropbox".
    static QString actionAccessibleName(CloudAccountAction action, CloudProviderKind provider);

    // Each button runs `perform`; an empty one leaves the buttons disabled.
    using Perform = std::function<void(CloudAccountAction action, CloudProviderKind provider)>;
    PopoverCloudAccounts(CloudBrowserModel& model, Perform perform, QWidget* parent = nullptr);

    // What is on screen: the row's texts and, null when the row lacks it, its button.
    QString titleText(CloudProviderKind provider) const;
    QString detailText(CloudProviderKind provider) const;
    QPushButton* button(CloudProviderKind provider, CloudAccountAction action) const;

private:
    struct RowWidgets {
        QLabel* title = nullptr;
        QLabel* detail = nullptr;
        QWidget* buttons = nullptr;
        Row shown;
        std::map<CloudAccountAction, QPushButton*> actions;
    };
    void follow();
    void showRow(CloudProviderKind provider, RowWidgets& widgets);

    CloudBrowserModel& model_;
    Perform perform_;
    std::map<CloudProviderKind, RowWidgets> rows_;
};

}  // namespace tessarine
