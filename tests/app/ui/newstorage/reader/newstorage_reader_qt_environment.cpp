/*
 * Registers the Qt environment for the reader tests during static initialisation, before gtest
 * runs them.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char newStorageReaderExecutableName[] = "tessarine_ui_newstorage_reader_tests";
const auto* const newStorageReaderQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(newStorageReaderExecutableName));

}  // namespace
