#pragma once

// libntfs-3g's public headers, with the configuration their users must supply.
// Its min and max macros are dropped so that the standard library keeps working.
#include <algorithm>

#ifndef HAVE_ENDIAN_H
#define HAVE_ENDIAN_H 1
#endif
#ifndef HAVE_BYTESWAP_H
#define HAVE_BYTESWAP_H 1
#endif
#ifndef HAVE_STDARG_H
#define HAVE_STDARG_H 1
#endif
#ifndef HAVE_STDIO_H
#define HAVE_STDIO_H 1
#endif
#ifndef HAVE_SYS_TYPES_H
#define HAVE_SYS_TYPES_H 1
#endif
#ifndef HAVE_STDDEF_H
#define HAVE_STDDEF_H 1
#endif
#ifndef HAVE_TIME_H
#define HAVE_TIME_H 1
#endif
#ifndef HAVE_SYS_STAT_H
#define HAVE_SYS_STAT_H 1
#endif
#ifndef HAVE_CLOCK_GETTIME
#define HAVE_CLOCK_GETTIME 1
#endif

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/bootsect.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logfile.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/mft.h>
#include <ntfs-3g/mst.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}

#undef min
#undef max

#include <cstdint>
#include <cstring>
#include <type_traits>

// libntfs-3g declares some on-disk fields as enumerations (record flags, file
// attributes, name spaces). A volume's bytes can hold values such an
// enumeration cannot, and loading one is undefined, so they are read as words.
template <class Field>
auto ntfsFieldWord(const Field& field) {
    using Word =
        std::conditional_t<sizeof(Field) == 1, uint8_t, std::conditional_t<sizeof(Field) == 2, uint16_t, uint32_t>>;
    static_assert(sizeof(Field) == sizeof(Word) && sizeof(Field) <= 4);
    Word word;
    std::memcpy(&word, &field, sizeof word);
    return word;
}
