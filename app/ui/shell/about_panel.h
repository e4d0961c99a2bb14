#pragma once

#include <QDialog>
#include <QUrl>

#include <functional>

class QLabel;

namespace tessarine {

// The application's name, version and build above two centred credit
// lines: the maker's web domain, linked to its site, and the support
// address, linked to a new message.
class AboutDialog final : public QDialog {
    Q_OBJECT

public:
    using LinkOpener = std::function<void(const QUrl&)>;
    // Links open through `openLink` (the desktop's handler when empty).
    explicit AboutDialog(LinkOpener openLink = {}, QWidget* parent = nullptr);

    QLabel& credits() const { return *credits_; }

private:
    QLabel* credits_ = nullptr;
};

// Shows the one About window, made on first use, and brings it forward.
void showAboutPanel();

}  // namespace tessarine
