/*
 * Makes each executable linking this definition a localReader build.
 */
#include "platform/edition/edition.h"

tessarine::Edition tessarine::buildEdition() noexcept { return Edition::localReader; }
