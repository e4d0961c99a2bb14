#include "engine/contracts/istorage.h"

#include "engine/contracts/ifile_system.h"

iStorage::~iStorage() { dropFileSystem(); }

void iStorage::dropFileSystem() {
    if (fileSystem && fileSystem->unMountFSSave() == 0) {
        delete fileSystem;
        fileSystem = nullptr;
    }
}

iChannel* iStorage::detachChannels(iChannel** secondChannelOut, cProgressActor** progressOut) {
    iChannel* main = mainChannel;
    if (secondChannelOut) *secondChannelOut = secondChannel;
    if (progressOut) *progressOut = progress;
    mainChannel = nullptr;
    secondChannel = nullptr;
    progress = nullptr;
    return main;
}
