/*
 * Fills a set of spawn attributes once and owns it until destruction, so that a caller only passes
 * the pointer on to a spawn call.
 */
#include "platform/process/session_spawn.h"

#include <signal.h>

#include <initializer_list>

namespace tessarine {

SessionSpawnAttributes::SessionSpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so without this a parent that ignores SIGPIPE
    // would hand that on to the child.
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // The mask and the default set stored above take effect only through their flags here;
    // dropping a flag would silently leave the child with the inherited state.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SessionSpawnAttributes::~SessionSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

}  // namespace tessarine
