#include "engine/fsdrivers/exfat/exfat_boot_code.h"

#include <cstring>
#include <ctime>

#include "engine/contracts/ivolume.h"

namespace {

constexpr unsigned kBootCodeBytes = 444;

// Real-mode code that prints the message below through the video BIOS and
// halts: the volume is data, not a system disk. Bytes 436 to 443 are
// overwritten with the disk signature.
const uint8_t kStub[] = {
    0xFA,              // cli
    0x31, 0xC0,        // xor ax, ax
    0x8E, 0xD8,        // mov ds, ax
    0x8E, 0xD0,        // mov ss, ax
    0xBC, 0x00, 0x7C,  // mov sp, 0x7C00
    0xFC,              // cld
    0xFB,              // sti
    0xBE, 0x20, 0x7C,  // mov si, message (0x7C00 + 32)
    0xAC,              // next: lodsb
    0x84, 0xC0,        // test al, al
    0x74, 0x09,        // jz halt
    0xB4, 0x0E,        // mov ah, 0x0E (teletype output)
    0xBB, 0x07, 0x00,  // mov bx, 0x0007
    0xCD, 0x10,        // int 0x10
    0xEB, 0xF2,        // jmp next
    0xF4,              // halt: hlt
    0xEB, 0xFD,        // jmp halt
};
constexpr char kMessage[] = "This disk is not bootable.\r\n";
static_assert(sizeof kStub == 32, "the message address in the code expects the message at offset 32");

}  // namespace

int exfatWriteBootCode(iVolume* volume) {
    uint8_t sector[512];
    if (!volume || volume->readSectors(0, sector, 1) != 0) return 2;
    if (sector[510] != 0x55 || sector[511] != 0xAA) return 9;
    std::memset(sector, 0, kBootCodeBytes);
    std::memcpy(sector, kStub, sizeof kStub);
    std::memcpy(sector + sizeof kStub, kMessage, sizeof kMessage);
    uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    for (int i = 443; i >= 436; --i, now /= 8) sector[i] = static_cast<uint8_t>(now);
    uint8_t check[512];
    if (volume->writeSectors(0, sector, 1) != 0 || volume->readSectors(0, check, 1) != 0) return 2;
    return 0;
}
