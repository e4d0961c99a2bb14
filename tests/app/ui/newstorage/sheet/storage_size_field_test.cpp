/*
 * Checks how text becomes a storage size, first with parseSize alone, then with a field driven by
 * keys, pastes and bound values. The field reports each change through onValueChanged; the fixture
 * records it and hands it straight back with setBoundValue, as a two-way binding would. An empty
 * field stands for 0.
 */
#include "app/ui/newstorage/storage_size_field.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace tessarine {
namespace {

TEST(StorageSizeParsing, AcceptsOnlyPlainPositiveNumbersThatFitIn64Bits) {
    struct Case {
        std::string text;
        std::optional<int64_t> size;
    };
    // The long numbers surround the limit: 9223372036854775807 is the largest int64_t and is
    // accepted, one more is refused. Nineteen nines have as many digits as the limit, so counting
    // digits would not be enough to refuse them.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"0", std::nullopt},
        {"01", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,000", std::nullopt},
        {"-5", std::nullopt},
        {"1e3", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
        {"999999999999999999", 999999999999999999},
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", std::nullopt},
        {"9999999999999999999", std::nullopt},
        {"10", 10},
    };
    for (const Case& c : cases) EXPECT_EQ(parseSize(c.text), c.size) << '"' << c.text << '"';
}

// A size field on screen bound to a value that records every write.
struct SizeFieldUnderTest {
    SizeFieldUnderTest() {
        // setBoundValue is called while the field is still reporting its change. It must not
        // report again, or the recorded writes would show duplicates.
        field.onValueChanged = [this](int64_t value) {
            writes.push_back(value);
            bound = value;
            field.setBoundValue(bound);
        };
        field.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&field));
        field.activateWindow();
        field.setFocus();
    }
    void paste(const QString& text) {
        QApplication::clipboard()->setText(text);
        field.paste();
    }
    NewStorageSizeField field;
    int64_t bound = 0;
    std::vector<int64_t> writes;
};

TEST(StorageSizeField, TypingWritesEveryAcceptedValueAndRefusesALeadingZero) {
    SizeFieldUnderTest sheet;
    EXPECT_EQ(sheet.field.placeholderText(), "MB");
    EXPECT_EQ(sheet.field.width(), 90);
    QTest::keyClicks(&sheet.field, "0");
    EXPECT_EQ(sheet.field.text(), "");
    EXPECT_TRUE(sheet.writes.empty());

    QTest::keyClicks(&sheet.field, "12");
    // One write for each key: 1 after the first, 12 after the second. The cursor stays at the end
    // although the value was set back each time.
    EXPECT_EQ(sheet.writes, (std::vector<int64_t>{1, 12}));
    EXPECT_EQ(sheet.field.text(), "12");
    EXPECT_EQ(sheet.field.cursorPosition(), 2);

    // Deleting the 1 of 10 would leave a leading zero.
    sheet.field.setText("10");
    sheet.field.setCursorPosition(1);
    // Forgets what setText may have written, so only the Backspace is judged.
    sheet.writes.clear();
    QTest::keyClick(&sheet.field, Qt::Key_Backspace);
    EXPECT_EQ(sheet.field.text(), "10");
    EXPECT_TRUE(sheet.writes.empty());
}

TEST(StorageSizeField, RefusedPastesChangeNothing) {
    SizeFieldUnderTest sheet;
    for (const char* pasted : {"1,000", " 5", "5 ", "+5", "-5", "9999999999999999999"}) {
        sheet.field.clear();
        sheet.paste(pasted);
        EXPECT_EQ(sheet.field.text(), "") << pasted;
    }
    EXPECT_TRUE(sheet.writes.empty());
    sheet.paste("512");
    EXPECT_EQ(sheet.writes, std::vector<int64_t>{512});
}

TEST(StorageSizeField, EmptyingWritesZeroAndTheBoundValueComesBack) {
    SizeFieldUnderTest sheet;
    QTest::keyClicks(&sheet.field, "64");
    QTest::keyClick(&sheet.field, Qt::Key_Backspace);
    QTest::keyClick(&sheet.field, Qt::Key_Backspace);
    // 64 becomes 6 and then nothing, and the last step is written as 0.
    EXPECT_EQ(sheet.writes.back(), 0);
    EXPECT_EQ(sheet.field.text(), "");
    EXPECT_EQ(sheet.field.placeholderText(), "MB");

    sheet.field.setBoundValue(128);
    EXPECT_EQ(sheet.field.text(), "128");
    // A bound 0 shows as empty text, not as the digit 0.
    sheet.field.setBoundValue(0);
    EXPECT_EQ(sheet.field.text(), "");
}

}  // namespace
}  // namespace tessarine
