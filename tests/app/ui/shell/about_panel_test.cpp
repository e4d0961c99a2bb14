/*
 * Checks the about window through what a reader sees and what a click reports: plain label texts,
 * the credits rendered from their HTML, and links passed on to the handler given to the
 * constructor. showAboutPanel() returns nothing to hold on to, so its test searches the
 * application's top-level widgets for the dialog. That search covers the whole process, so a panel
 * left visible elsewhere would be counted too.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTextBlock>
#include <QTextDocument>

#include <string>
#include <vector>

#include "app/ui/shell/about_panel.h"
#include "platform/edition/application_version.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

TEST(AboutPanel, ShowsNameVersionAndTwoLinkedCreditLines) {
    std::vector<std::string> opened;
    AboutDialog about([&opened](const QUrl& url) { opened.push_back(url.toString().toStdString()); });
    about.show();
    EXPECT_TRUE(testing::hasMoreThanOneColour(testing::saveWindowScreenshot(about, "about-tessarine-mount")));

    std::vector<std::string> texts;
    for (const QLabel* label : about.findChildren<QLabel*>()) {
        // text() of a rich text label is markup, so it is kept out of the word comparison.
        if (label->textFormat() != Qt::RichText) texts.push_back(label->text().toStdString());
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Tessarine Mount"), texts.end());
    // The closing " (" stops a longer number from matching: "Version 1.20 (" does not start with
    // "Version 1.2 (".
    const std::string version = "Version " + std::string(kApplicationVersion) + " (";
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&version](const std::string& text) { return text.rfind(version, 0) == 0; }));

    QLabel& credits = about.credits();
    EXPECT_EQ(credits.alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    EXPECT_EQ(credits.accessibleName().toStdString(), "Credits");
    // What a person reads: the domain over the address, two centred lines.
    QTextDocument shown;
    shown.setHtml(credits.text());
    EXPECT_EQ(shown.toPlainText().toStdString(), "ombrix.example\nsupport@ombrix.example");
    EXPECT_EQ(shown.begin().blockFormat().alignment() & Qt::AlignHCenter, Qt::AlignHCenter);

    // Emitting the signal stands in for a click, without needing a pointer position inside the
    // label.
    Q_EMIT credits.linkActivated(QStringLiteral("https://ombrix.example/"));
    Q_EMIT credits.linkActivated(QStringLiteral("mailto:support@ombrix.example"));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://ombrix.example/", "mailto:support@ombrix.example"}));
    EXPECT_NE(credits.text().indexOf(QStringLiteral("href=\"https://ombrix.example/\"")), -1);
    EXPECT_NE(credits.text().indexOf(QStringLiteral("href=\"mailto:support@ombrix.example\"")), -1);
}

TEST(AboutPanel, TheCommandBringsTheSameWindowForward) {
    showAboutPanel();
    QWidget* first = QApplication::activeWindow() ? QApplication::activeWindow() : nullptr;
    std::vector<AboutDialog*> panels;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* about = qobject_cast<AboutDialog*>(widget); about && about->isVisible()) panels.push_back(about);
    }
    ASSERT_EQ(panels.size(), 1u);
    panels.front()->hide();
    showAboutPanel();
    std::vector<AboutDialog*> again;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Hidden panels count here, so a second dialog would make the lists differ.
        if (auto* about = qobject_cast<AboutDialog*>(widget)) again.push_back(about);
    }
    EXPECT_EQ(again, panels) << "one panel, shown again";
    EXPECT_TRUE(panels.front()->isVisible());
    (void)first;
    // The panel outlives the test, so it is left hidden for later searches.
    panels.front()->hide();
}

}  // namespace
}  // namespace tessarine
