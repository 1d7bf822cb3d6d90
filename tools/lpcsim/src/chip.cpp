/*
 * Models the flash and local SRAM as byte vectors and applies the boot loader's checks before each
 * command touches them. The flash is 30 sectors, 16 of 4 KiB followed by 14 of 32 KiB. Prepare
 * marks sectors, and a successful Erase or Copy clears every mark, so each write needs its own
 * Prepare. Copy can only clear bits, and stuck bits are forced back to 1 at construction and after
 * each copy over them. Compare reads through Seen, which overlays the boot ROM's vectors on the
 * lowest bytes.
 */
#include "lpcsim/chip.h"

#include <algorithm>
#include <utility>

namespace lpcsim {

namespace {

constexpr uint32_t kSmallSector = 4096;
constexpr uint32_t kLargeSector = 32768;
constexpr unsigned kSmallSectors = 16;

// Gives a sector's start offset: sector 17 starts at 16*4096 + 1*32768 = 98304, and sector 29
// starts at 491520, so its 32 KiB end exactly at kFlashSize.
uint32_t SectorStart(unsigned sector) {
    return sector < kSmallSectors ? sector * kSmallSector
                                  : kSmallSectors * kSmallSector + (sector - kSmallSectors) * kLargeSector;
}

uint32_t SectorLength(unsigned sector) {
    return sector < kSmallSectors ? kSmallSector : kLargeSector;
}

}  // namespace

// Stuck bits outside the flash are skipped. LoadFlash does not reapply the others, so a loaded
// image shows them only after a Copy covers them.
Chip::Chip(std::vector<StuckBit> stuck)
    : flash_(kFlashSize, 0xFF), ram_(kRamSize, 0), stuck_(std::move(stuck)),
      prepared_(kSectorCount, false) {
    for (const StuckBit& s : stuck_) {
        if (s.address < kFlashSize) {
            flash_[s.address] |= static_cast<uint8_t>(1u << s.bit);
        }
    }
}

// Expects an address inside the flash; past it the result reaches 30 or more. Example: 0x12000
// (73728) lies beyond the 65536 bytes of small sectors, so the result is 16 + 8192/32768 = sector
// 16.
unsigned Chip::SectorOf(uint32_t address) {
    if (address < kSmallSectors * kSmallSector) {
        return address / kSmallSector;
    }
    return kSmallSectors + (address - kSmallSectors * kSmallSector) / kLargeSector;
}

// Compares count against the room that is left instead of computing address + count, which could
// wrap past 2^32 and let a bad range through.
bool Chip::InFlash(uint32_t address, uint32_t count) const {
    return address < kFlashSize && count <= kFlashSize - address;
}

// Uses the same wrap-free form relative to kRamBase; a count of 0 passes at any address inside
// RAM.
bool Chip::InRam(uint32_t address, uint32_t count) const {
    return address >= kRamBase && address - kRamBase < kRamSize &&
           count <= kRamSize - (address - kRamBase);
}

bool Chip::Mapped(uint32_t address, uint32_t count) const {
    return InFlash(address, count) || InRam(address, count);
}

// The range is inclusive; both callers have already bounded last below kSectorCount.
bool Chip::AllPrepared(unsigned first, unsigned last) const {
    for (unsigned s = first; s <= last; ++s) {
        if (!prepared_[s]) {
            return false;
        }
    }
    return true;
}

// Flash addresses index flash_ directly, and anything else is taken as RAM without a check, so
// callers must validate the address first.
uint8_t& Chip::At(uint32_t address) {
    return address < kFlashSize ? flash_[address] : ram_[address - kRamBase];
}

uint8_t Chip::At(uint32_t address) const {
    return address < kFlashSize ? flash_[address] : ram_[address - kRamBase];
}

uint8_t Chip::Seen(uint32_t address) const {
    if (address >= kBootRemap) {
        return At(address);
    }
    // A vector table of the boot ROM: its stack top, then handlers in the
    // ROM at 0x1FFF0000, little-endian.
    const uint32_t word = address < 4 ? 0x10000200u : 0x1FFF0101u + 8 * (address / 4);
    // Picks one byte of the little-endian word: address 5 is byte 1 of word 1.
    return static_cast<uint8_t>(word >> (8 * (address % 4)));
}

bool Chip::LoadFlash(const std::vector<uint8_t>& image) {
    if (image.size() != kFlashSize) {
        return false;
    }
    flash_ = image;
    return true;
}

int Chip::Unlock(uint32_t code) {
    if (code != kUnlockCode) {
        return INVALID_CODE;
    }
    unlocked_ = true;
    return CMD_SUCCESS;
}

// Needs no unlock, and marks accumulate: marks from earlier Prepares stay until an Erase or Copy
// succeeds.
int Chip::Prepare(uint32_t first, uint32_t last) {
    if (first > last || last >= kSectorCount) {
        return INVALID_SECTOR;
    }
    for (uint32_t s = first; s <= last; ++s) {
        prepared_[s] = true;
    }
    return CMD_SUCCESS;
}

// The checks run in a fixed order, so a locked chip answers CMD_LOCKED even for a bad range.
// Example: sectors 16..17 are filled from 65536 to 65536 + 2*32768 = 131072.
int Chip::Erase(uint32_t first, uint32_t last) {
    if (!unlocked_) {
        return CMD_LOCKED;
    }
    if (first > last || last >= kSectorCount) {
        return INVALID_SECTOR;
    }
    if (!AllPrepared(first, last)) {
        return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
    }
    const uint32_t start = SectorStart(first);
    const uint32_t end = SectorStart(last) + SectorLength(last);
    std::fill(flash_.begin() + start, flash_.begin() + end, 0xFF);
    // Like the chip, a prepare is good for one erase or copy.
    std::fill(prepared_.begin(), prepared_.end(), false);
    return CMD_SUCCESS;
}

// The first failing rule picks the code. Alignment and count are checked before the range, so
// DST_ADDR_NOT_MAPPED means an aligned copy of an allowed size that runs past the end of the
// flash.
int Chip::Copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    if (!unlocked_) {
        return CMD_LOCKED;
    }
    if (flashAddress % 256 != 0) {
        return DST_ADDR_ERROR;
    }
    if (ramAddress % 4 != 0) {
        return SRC_ADDR_ERROR;
    }
    if (count != 256 && count != 512 && count != 1024 && count != 4096) {
        return COUNT_ERROR;
    }
    if (!InFlash(flashAddress, count)) {
        return DST_ADDR_NOT_MAPPED;
    }
    if (!InRam(ramAddress, count)) {
        return SRC_ADDR_NOT_MAPPED;
    }
    // Every sector the copy spans must be prepared. A 4096-byte copy at 0xF000 covers only sector
    // 15; one at 0x10000 covers only sector 16.
    if (!AllPrepared(SectorOf(flashAddress), SectorOf(flashAddress + count - 1))) {
        return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
    }
    // Programming only clears bits.
    for (uint32_t i = 0; i < count; ++i) {
        // The AND models programming without an erase: writing 0x0F over 0xF0 leaves 0x00.
        flash_[flashAddress + i] &= ram_[ramAddress - kRamBase + i];
    }
    for (const StuckBit& s : stuck_) {
        if (s.address >= flashAddress && s.address - flashAddress < count) {
            flash_[s.address] |= static_cast<uint8_t>(1u << s.bit);
        }
    }
    // Only a successful copy drops the prepare marks; the early returns keep them.
    std::fill(prepared_.begin(), prepared_.end(), false);
    return CMD_SUCCESS;
}

// Both sides are read through Seen, so a comparison below kBootRemap compares against the ROM
// vectors. The offset reported is a byte count from the start.
int Chip::Compare(uint32_t first, uint32_t second, uint32_t count, uint32_t* offset) const {
    if (first % 4 != 0 || second % 4 != 0) {
        return ADDR_ERROR;
    }
    if (count % 4 != 0) {
        return COUNT_ERROR;
    }
    if (!Mapped(first, count) || !Mapped(second, count)) {
        return ADDR_NOT_MAPPED;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (Seen(first + i) != Seen(second + i)) {
            *offset = i;
            return COMPARE_ERROR;
        }
    }
    return CMD_SUCCESS;
}

// Alignment is checked before the range. A zero count passes at any address inside the flash or
// the RAM.
int Chip::CheckTransfer(uint32_t address, uint32_t count, bool ramOnly) const {
    if (address % 4 != 0) {
        return ADDR_ERROR;
    }
    if (count % 4 != 0) {
        return COUNT_ERROR;
    }
    if (ramOnly ? !InRam(address, count) : !Mapped(address, count)) {
        return ADDR_NOT_MAPPED;
    }
    return CMD_SUCCESS;
}

// Needs an unlocked chip and two mapped bytes at the address; no alignment is required.
int Chip::CheckExecute(uint32_t address) const {
    if (!unlocked_) {
        return CMD_LOCKED;
    }
    if (!Mapped(address, 2)) {
        return ADDR_NOT_MAPPED;
    }
    return CMD_SUCCESS;
}

}  // namespace lpcsim
