/*
 * Builds the About dialog top to bottom (icon, name, version, credits) and keeps one instance of
 * it for the whole process. The credits are rich text made from build-time macros, and a click on
 * one of their links goes through the opener given to the constructor. showAboutPanel makes the
 * dialog with the default opener and reuses it from then on.
 */
#include "app/ui/shell/about_panel.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "app/ui/dialogs/dialog_symbols.h"
#include "platform/edition/application_version.h"

namespace tessarine {
namespace {

constexpr int kAboutIconSize = 64;
constexpr int kAboutTextWidth = 260;

// The three values are escaped before they go into the markup. One arg() call fills the places in
// a single pass, so a percent sign inside a value is not taken for another place. %1 is the link
// target and %2 its visible text.
QString creditsHtml() {
    const QString domain = QStringLiteral(TESSARINE_MAKER_DOMAIN).toHtmlEscaped();
    const QString site = QStringLiteral(TESSARINE_MAKER_URL).toHtmlEscaped();
    const QString address = QStringLiteral(TESSARINE_SUPPORT_EMAIL).toHtmlEscaped();
    return QStringLiteral("<div align=\"center\"><a href=\"%1\">%2</a><br><a href=\"mailto:%3\">%3</a></div>")
        .arg(site, domain, address);
}

}  // namespace

AboutDialog::AboutDialog(LinkOpener openLink, QWidget* parent) : QDialog(parent) {
    const QString name = QApplication::translate("About", "Tessarine Mount");
    setWindowTitle(QApplication::translate("About", "About %1").arg(name));
    setAccessibleName(windowTitle());

    auto* icon = new QLabel(this);
    // The application's icon, as the tray, the prompt and the launcher show it.
    const QIcon shown = dialogSymbolIcon(DialogSymbol::applicationIcon);
    // QIcon may return a smaller pixmap than asked for, say 48 by 48, so scaling brings it up to
    // 64.
    icon->setPixmap(shown.pixmap(kAboutIconSize, kAboutIconSize)
                        .scaled(kAboutIconSize, kAboutIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    icon->setAlignment(Qt::AlignCenter);

    auto* title = new QLabel(name, this);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() + 2);
    title->setFont(bold);
    title->setAlignment(Qt::AlignCenter);
    title->setAccessibleName(QApplication::translate("About", "Application name"));

    auto* version =
        new QLabel(QApplication::translate("About", "Version %1 (%2)")
                       .arg(QString::fromUtf8(kApplicationVersion.data(), qsizetype(kApplicationVersion.size())),
                            QStringLiteral(TESSARINE_BUILD)),
                   this);
    version->setAlignment(Qt::AlignCenter);
    version->setAccessibleName(QApplication::translate("About", "Version"));

    credits_ = new QLabel(creditsHtml(), this);
    credits_->setMinimumWidth(kAboutTextWidth);
    credits_->setTextFormat(Qt::RichText);
    credits_->setAlignment(Qt::AlignCenter);
    credits_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // QLabel emits linkActivated only while it does not open links itself, so turning this on
    // would bypass openLink.
    credits_->setOpenExternalLinks(false);
    credits_->setAccessibleName(QApplication::translate("About", "Credits"));
    // Calling an empty std::function throws, so the default goes in before the handler takes the
    // function over.
    if (!openLink) openLink = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    connect(credits_, &QLabel::linkActivated, this,
            [openLink = std::move(openLink)](const QString& link) { openLink(QUrl(link)); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(icon);
    layout->addWidget(title);
    layout->addWidget(version);
    layout->addSpacing(8);
    layout->addWidget(credits_);
    layout->setContentsMargins(24, 20, 24, 20);
    // Holds the dialog at its layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void showAboutPanel() {
    // Closing only hides the dialog, so the next call shows the same one. QPointer turns null if
    // the dialog is deleted elsewhere, and a new one is then made.
    static QPointer<AboutDialog> panel;
    if (!panel) panel = new AboutDialog();
    panel->show();
    panel->raise();
    panel->activateWindow();
}

}  // namespace tessarine
