#pragma once

#include <cstdint>

class iChannel;
class iStorage;
class iUserQuery;

// What the storage layer uses of the TVA archive file system. The library that
// assembles the engine (the C interface) installs the archive library's
// services, tests may substitute others; with none installed no file is taken
// for an archive and no archive can be created.
struct ArchiveServices {
    // A new cTVArchive bound to the channel's user query: no file system,
    // channels or progress yet, status 3.
    iStorage* (*createArchive)(iUserQuery* userQuery);
    // True when the channel holds an archive signature; with an archive the
    // signature found is stored in its record.
    bool (*readSignature)(iChannel* channel, iStorage* archive);
    int (*changePassword)(iChannel* channel, const char* oldPassword, const char* newPassword);
    int (*addPassword)(iChannel* channel, const char* existingPassword, const char* newPassword);
    int (*removePassword)(iChannel* channel, const char* password);
    // Bytes of the in-use name written into the buffer, or -1.
    int (*archive_getBusiedName)(iChannel* channel, char* buffer, int32_t length);
    // True when the storage is a cTVArchive.
    bool (*isArchive)(const iStorage* storage);
};

// The archive services in use (empty until installed).
const ArchiveServices& storage_archiveServices();
// Installs the archive's services; returns the previous ones.
ArchiveServices storage_setArchiveServices(const ArchiveServices& services);
// True when the archive services are present and the channel holds an
// archive signature (stored into the archive's record when one is given).
bool storage_hasArchiveSignature(iChannel* channel, iStorage* archive);
