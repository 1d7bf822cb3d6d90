// The simulated chip: its flash, its RAM and the rules its ROM boot loader
// applies to them, with NXP's return codes.
#ifndef LPCSIM_CHIP_H
#define LPCSIM_CHIP_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lpcsim {

// The boot loader's return codes.
enum Code : int {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
    COMPARE_ERROR = 10,
    BUSY = 11,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
};

// A flash bit that stays 1 whatever is copied onto it.
struct StuckBit {
    uint32_t address;
    unsigned bit;
};

class Chip {
  public:
    static constexpr uint32_t kFlashSize = 512 * 1024;
    static constexpr unsigned kSectorCount = 30;
    // The local SRAM, which holds the host's buffer at 0x10001000.
    static constexpr uint32_t kRamBase = 0x10000000;
    static constexpr uint32_t kRamSize = 32 * 1024;
    static constexpr uint32_t kUnlockCode = 23130;

    explicit Chip(std::vector<StuckBit> stuck = {});

    // The commands' effects; each returns the code the boot loader answers.
    int Unlock(uint32_t code);
    int Prepare(uint32_t first, uint32_t last);
    int Erase(uint32_t first, uint32_t last);
    int Copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    // COMPARE_ERROR with the offset of the first difference in *offset.
    int Compare(uint32_t first, uint32_t second, uint32_t count, uint32_t* offset) const;
    // ADDR_ERROR, COUNT_ERROR or ADDR_NOT_MAPPED for a read or write of count
    // bytes at address (RAM only when ramOnly), else CMD_SUCCESS.
    int CheckTransfer(uint32_t address, uint32_t count, bool ramOnly) const;
    int CheckExecute(uint32_t address) const;

    // The byte at a mapped address (check first).
    uint8_t& At(uint32_t address);
    uint8_t At(uint32_t address) const;
    // The byte a read sees: while the boot loader runs, the first
    // kBootRemap bytes of the address space show the boot ROM's vectors,
    // not the flash.
    uint8_t Seen(uint32_t address) const;
    static constexpr uint32_t kBootRemap = 64;

    bool unlocked() const { return unlocked_; }
    const std::vector<uint8_t>& flash() const { return flash_; }
    // Replaces the flash image (a state file); false when the size is wrong.
    bool LoadFlash(const std::vector<uint8_t>& image);

    static unsigned SectorOf(uint32_t address);

  private:
    bool Mapped(uint32_t address, uint32_t count) const;
    bool InFlash(uint32_t address, uint32_t count) const;
    bool InRam(uint32_t address, uint32_t count) const;
    bool AllPrepared(unsigned first, unsigned last) const;

    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::vector<StuckBit> stuck_;
    std::vector<bool> prepared_;
    bool unlocked_ = false;
};

}  // namespace lpcsim

#endif
