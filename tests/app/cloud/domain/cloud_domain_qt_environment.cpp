/*
 * Hands GoogleTest the main-actor Qt environment during static initialisation; GoogleTest then
 * owns it.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char cloudDomainExecutableName[] = "tessarine_app_cloud_domain_tests";
const auto* const cloudDomainMainActorEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(cloudDomainExecutableName));

}  // namespace
