#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <string>

#include "base/memory/wipe_secret.h"
#include "tests/support/wipe_observer.h"

namespace tessarine {
namespace {

// A text shrunk from a longer one keeps the earlier bytes past its end: the
// wipe goes through secure_wipe over the whole capacity, and the text is empty.
template <class Text>
void expectWipedToCapacity(Text text) {
    text.resize(3);
    const size_t bytes = size_t(text.capacity()) * sizeof *text.data();
    ScopedWipeObserver observer;
    wipeSecret(text);
    EXPECT_EQ(text.size(), 0);
    ASSERT_EQ(observer.wipes().size(), 1u);
    EXPECT_EQ(observer.wipes().front().size, bytes);
    EXPECT_TRUE(observer.wipes().front().zeroed);
}

TEST(WipeSecretTest, WipesEachKindOfTextUpToItsCapacity) {
    expectWipedToCapacity(std::string(100, 'k'));
    expectWipedToCapacity(QByteArray(100, 'k'));
    expectWipedToCapacity(QString(100, QChar('k')));

    ScopedWipeObserver observer;
    QByteArray none;
    wipeSecret(none);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_TRUE(observer.wipes().empty());
}

}  // namespace
}  // namespace tessarine
