/*
 * Releases what is attached to a storage: the file system is destroyed after a successful unmount,
 * while the channels and progress object are only handed back.
 */
#include "engine/contracts/istorage.h"

#include "engine/contracts/ifile_system.h"

iStorage::~iStorage() { dropFileSystem(); }

int32_t iStorage::dropFileSystem() {
    if (!fileSystem) return 0;
    int32_t result = fileSystem->unMountFSSave();
    if (result == 0) {
        delete fileSystem;
        fileSystem = nullptr;
    }
    return result;
}

iChannel* iStorage::detachChannels(iChannel** secondChannelOut, cProgressActor** progressOut) {
    iChannel* main = mainChannel;
    if (secondChannelOut) *secondChannelOut = secondChannel;
    if (progressOut) *progressOut = progress;
    // Cleared after the hand-over, so a second call returns none.
    mainChannel = nullptr;
    secondChannel = nullptr;
    progress = nullptr;
    return main;
}
