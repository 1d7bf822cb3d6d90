// Recovery of modules whose firmware no longer starts, through the
// processor's ROM boot loader: the LPC serial ISP dialogue on a serial port,
// or the i.MX serial download protocol over USB-HID or a serial port, which
// starts a recovery loader that then takes the firmware like a module's own
// boot loader.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/Module.h"
#include "api/SystemClass.h"
#include "app/Interruption.h"
#include "app/Log.h"
#include "app/Parameters.h"
#include "app/SerialPortAdvice.h"
#include "app/TerminalText.h"
#include "app/Updater.h"
#include "app/UpdaterDiscovery.h"
#include "app/UpdaterLocks.h"
#include "app/UpdaterTrust.h"
#include "app/UpdaterUpdate.h"
#include "app/recovery/HID_SDPLoader.h"
#include "app/recovery/NXPSerial.h"
#include "app/recovery/SDPLoader.h"
#include "app/recovery/Serial_SDPLoader.h"
#include "app/server/UpdateServerRequest.h"
#include "unix/aTime.h"
#include "unix/qxusb.h"

using Vexmoran::Quillarex::Module;
using Vexmoran::Quillarex::SystemClass;

namespace {

constexpr auto Info = UpdaterDisplayInterface::Info;
constexpr auto Error = UpdaterDisplayInterface::Error;

// The i.MX RT ROM serial downloader on USB.
constexpr unsigned short kSdpVendor = 0x1FC9;
constexpr unsigned short kSdpProduct = 0x0130;
// Used as the loader's entry when the image has no start-address block of at least four bytes.
constexpr unsigned kDefaultLoaderEntry = 0x20000400;

// The recovery loader enumerates within 15 seconds; the USB context is
// renewed before every third search.
constexpr unsigned kLoaderSearchAttempts = 15;
// The sleep follows each failed attempt, including the last one, so a fruitless search takes the
// full time before returning false.
constexpr unsigned kLoaderSearchDelayMs = 1000;

// System entity option that reports the chip identifier in the recovery
// loader, one word per subindex.
constexpr uint8_t kIdentifierOption = 39;

// LPC17xx flash: sectors 0 to 29 make the whole 512 KiB.
constexpr unsigned kLastSector = 29;
// Firmware blocks are programmed in pieces of at most this many bytes, and each piece is staged
// through the chip's RAM buffer on its own.
constexpr unsigned kPieceSize = 4096;
// Recover_Firmware identifies the chip at this rate whatever baudRate it is given, and uses
// baudRate only for programming.
constexpr unsigned kIdentificationBaud = 115200;
// While the ROM boot loader runs, the first 64 bytes of flash read as the
// boot ROM's own vectors, so a comparison starts after them.
constexpr unsigned kRemappedVectorBytes = 64;

// Reads four bytes most significant first: bytes 12 34 56 78 give 0x12345678.
unsigned _big_endian(const unsigned char* p) {
    return (static_cast<unsigned>(p[0]) << 24) | (static_cast<unsigned>(p[1]) << 16) |
           (static_cast<unsigned>(p[2]) << 8) | static_cast<unsigned>(p[3]);
}

// The name of the boot loader's last return code.
const char* _return_code_name(const NXPSerialClass& chip) {
    char line[16];
    // The return code is formatted as decimal text, for example -1 as "-1", because GetErrorText
    // looks codes up by their text.
    std::snprintf(line, sizeof(line), "%d", chip.LastReturnCode());
    return NXPSerialClass::GetErrorText(line);
}

// A file name as a store record may name one: no directories.
bool _plain_file_name(const std::string& name) {
    // Accepts only a single path component: "4711.bird" passes, while "", "a/b", "../x", "." and
    // ".." are refused.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Tries the serial ISP dialogue: it opens the port, synchronises, then reads the four-word device
// identifier into fingerprint. openError receives only the result of opening, so the caller can
// tell a port that will not open from a chip that does not answer. fingerprint is written only
// when every step succeeds.
bool _get_fingerprint_lpc(std::string serialPort, unsigned baudRate, Fingerprint& fingerprint,
                          aErr* openError) {
    NXPSerialClass chip;
    aErr err = chip.Connect(serialPort.c_str(), baudRate);
    if (openError != nullptr) {
        *openError = err;
    }
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = chip.Sync();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 static_cast<int>(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    err = chip.GetDeviceID();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        fingerprint.words[i] = chip.DeviceID(static_cast<unsigned>(i));
    }
    return true;
}

// Starts the recovery loader through the ROM serial download protocol. "USB" selects the HID
// transport, and any other string is taken as a serial port name. Each loader block is written to
// the address held big-endian at the start of its data, then execution jumps to the entry point.
// aErrNotReady means the transport did not initialise; aErrConnection means a block was too short
// or its write failed.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image,
                               std::string serialPort) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    if (serialPort == "USB") {
        loader.setLoader(new HID_SDPLoader(kSdpVendor, kSdpProduct));
    } else {
        loader.setLoader(new Serial_SDPLoader(serialPort.c_str()));
    }
    if (loader.init() != 0) {
        // Only a USB open refused for permission gets the explanatory message. Other init failures
        // return aErrNotReady without a message.
        if (serialPort == "USB" &&
            (loader.initError() == EACCES || loader.initError() == EPERM)) {
            display.message(UpdaterDisplayInterface::Error, "%s",
                            _describe_hid_permission().c_str());
        }
        return aErrNotReady;
    }
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_LOADER)) {
        if (block.length < BirdFile::kAddressLength) {
            return aErrConnection;
        }
        const unsigned address = _big_endian(block.data);
        std::vector<unsigned char> payload(block.data + BirdFile::kAddressLength,
                                           block.data + block.length);
        if (loader.writeLoader(payload, address) != 0) {
            return aErrConnection;
        }
    }
    // Only the first start-address block counts. If it is shorter than four bytes, the default
    // entry is kept.
    unsigned entry = kDefaultLoaderEntry;
    const std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::BLOCK_START_ADDRESS);
    if (!starts.empty() && starts.front().length >= 4) {
        entry = _big_endian(starts.front().data);
    }
    // Whether the loader really started shows only later, when _connect_recovery_loader finds it
    // on USB.
    loader.startLoader(entry);
    return aErrNone;
}

// Waits for the recovery loader to enumerate on USB under one of the serial
// numbers, renewing the USB context before every third search.
bool _connect_recovery_loader(Module& module, unsigned serialNumber, bool tryDefault,
                              bool refreshContext) {
    // When refreshContext is set, attempts 3, 6, 9, 12 and 15 first call Quillarex_libusb_exit.
    // With tryDefault, each attempt tries a module without a serial number before the given one.
    for (unsigned attempt = 1; attempt <= kLoaderSearchAttempts; ++attempt) {
        if (refreshContext && attempt % 3 == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Quillarex_libusb_exit();
        }
        // A connection counts only if discoverAndConnect succeeds and the module then reports
        // itself connected.
        if (tryDefault && module.discoverAndConnect(USB, SERIAL_NUMBER_NONE) == aErrNone &&
            module.isConnected()) {
            return true;
        }
        if (module.discoverAndConnect(USB, serialNumber) == aErrNone && module.isConnected()) {
            return true;
        }
        aTime_MSSleep(kLoaderSearchDelayMs);
    }
    return false;
}

// Identifies a chip by starting the recovery loader on it and reading its four identifier words.
// The image comes from birdFile when one is given. Otherwise it comes from the store: the module's
// LATEST_DOWNLOAD, or a fresh download when the record names no usable file. The image must pass
// FirmwarePolicy before any of it is sent, and with reset set the module is reset after the words
// are read.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          std::string serialPort, unsigned serialNumber, std::string birdFile,
                          Fingerprint& fingerprint, bool reset) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.StorePath(), "_get_fingerprint_imx");
    if (!store) {
        return false;
    }
    // Serial number 0 means unknown and is looked up as SERIAL_NUMBER_NONE.
    if (serialNumber == 0) {
        serialNumber = SERIAL_NUMBER_NONE;
    }
    UpdaterStoreItem entry;
    bool known = store->FindDevice(serialNumber, &entry);

    std::string imageName;
    if (!birdFile.empty()) {
        // An explicit image file with no serial number is refused outright, before any download or
        // transfer.
        if (serialNumber == SERIAL_NUMBER_NONE) {
            display.message(Error,
                            "Add serial number or remove the bird filename to use a default "
                            "recovery image.");
            return false;
        }
    } else {
        if (known) {
            imageName = entry.settings.GetString("LATEST_DOWNLOAD", "");
        }
        // A module directory without a download (made by an earlier failed
        // run, for example) is treated like no directory at all.
        if (!_plain_file_name(imageName)) {
            // Messages from the download are muted. The device is looked up again afterwards, so
            // entry reflects whatever the download stored.
            display.mute_messages(true);
            Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
            const unsigned build = updater.Download_Firmware(serialNumber, "", false, false);
            // Build 0 means the download gave nothing, and imageName stays unusable, so the image
            // load below fails. Build 4711 names "4711.bird".
            if (build != 0) {
                imageName = std::to_string(build) + ".bird";
            }
            known = store->FindDevice(serialNumber, &entry);
            display.mute_messages(false);
        }
    }

    BirdFile image;
    try {
        if (!birdFile.empty()) {
            image = BirdFile(birdFile.c_str());
        } else {
            // Throwing here shares the logging exit with a BirdFile that fails to read.
            if (!known || !_plain_file_name(imageName)) {
                throw std::runtime_error("No recovery image in the store");
            }
            image = entry.ReadBirdFile(imageName.c_str());
        }
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
    // The recovery loader runs from the image: nothing reaches the chip's RAM
    // before the image is trusted.
    FirmwarePolicy policy(display, updater.StorePath(), updater.AllowUnsigned());
    // The build is the part of the store name before its first dot: "4711.bird" gives 4711. For an
    // explicit file imageName is empty, and the expected build passed is 0, which skips the build
    // match.
    const std::string buildText = imageName.substr(0, imageName.find('.'));
    const unsigned storedBuild =
        static_cast<unsigned>(std::strtoul(buildText.c_str(), nullptr, 10));
    const bool fromStore = birdFile.empty();
    if (!policy.AcceptFile(image, fromStore ? "build " + buildText : birdFile,
                           fromStore ? storedBuild : 0)) {
        return false;
    }

    if (_transfer_recovery_loader(display, image, serialPort) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, static_cast<uint8_t>(0));
    if (_disableNimbus(module, display) != aErrNone) {
        return false;
    }
    // Only the given serial number is searched here, with the USB context renewed on every third
    // attempt.
    if (!_connect_recovery_loader(module, serialNumber, false, true)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t i = 0; i < 4; ++i) {
        uint32_t word = 0;
        if (system.getUEI32(kIdentifierOption, i, &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", static_cast<int>(i));
            return false;
        }
        // Subindex 0 fills the last word, so the loader's order is reversed into fingerprint:
        // subindex 3 becomes words[0].
        fingerprint.words[3 - i] = word;
    }
    if (reset) {
        system.reset();
    }
    return true;
}

// One piece of firmware into flash: the piece, padded with 0xFF to the copy
// length, goes to the RAM buffer, is copied into its sectors and compared.
// Padding the RAM image keeps stale buffer contents out of flash, and lets a
// piece whose length is not a multiple of four be programmed.
bool _program_piece(UpdaterDisplayInterface& display, NXPSerialClass& chip, unsigned address,
                    const unsigned char* piece, unsigned length) {
    // ram is sized to the copy length the boot loader needs for length bytes and is filled with
    // 0xFF before the piece goes in.
    const unsigned copyLength = NXPSerialClass::CopyLength(length);
    std::vector<unsigned char> ram(copyLength, 0xFF);
    std::memcpy(ram.data(), piece, length);

    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
             static_cast<int>(length), address);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copyLength),
             NXPSerialClass::WRITE_ADDRESS);
    aErr err = chip.Write(NXPSerialClass::WRITE_ADDRESS, copyLength, ram.data());
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        display.message(Error, "Writing firmware to the chip's RAM failed [%d, %s]",
                        static_cast<int>(err), aError_GetErrorText(err));
        return false;
    }
    // The sectors are those covering the padded range, from address to address + copyLength - 1,
    // because the copy writes copyLength bytes and not just length.
    const unsigned first = NXPSerialClass::SectorFromAddress(address);
    const unsigned last = NXPSerialClass::SectorFromAddress(address + copyLength - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
             static_cast<int>(last));
    // Write, prepare, copy and compare run in this order. Any failure stops the piece after one
    // Error message, and from prepare on that message names the boot loader's return code.
    err = chip.Prepare(first, last);
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        display.message(Error, "Preparing flash sectors %u to %u failed [%s]", first, last,
                        _return_code_name(chip));
        return false;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copyLength),
             NXPSerialClass::WRITE_ADDRESS, address);
    err = chip.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copyLength);
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        display.message(Error, "Copying firmware to flash at 0x%08X failed [%s]", address,
                        _return_code_name(chip));
        return false;
    }
    // Bytes below kRemappedVectorBytes are left out of the compare. A piece at address 0 compares
    // from 64, one at 16 skips 48 bytes and also compares from 64, and one at 4096 compares in
    // full. A piece lying wholly below 64 is not compared at all.
    const unsigned skip = address < kRemappedVectorBytes ? kRemappedVectorBytes - address : 0;
    if (skip < copyLength) {
        err = chip.Compare(address + skip, NXPSerialClass::WRITE_ADDRESS + skip, copyLength - skip);
        if (err != aErrNone) {
            display.message(Error,
                            "Flash at 0x%08X does not hold what was written [%s]; run the "
                            "recovery again, and replace the module if it fails again",
                            address, _return_code_name(chip));
            return false;
        }
    }
    return true;
}

// One whole-flash step before programming: on failure the log line and
// "The chip refused to <verb> its flash [<return code>]".
bool _flash_step(UpdaterDisplayInterface& display, const NXPSerialClass& chip, aErr err,
                 const char* logLine, const char* verb) {
    if (err == aErrNone) {
        return true;
    }
    // The log line goes to the network debug channel. The user sees only the verb and the return
    // code's name.
    Log::log(DEBUG_Network, "%s", logLine);
    display.message(Error, "The chip refused to %s its flash [%s]", verb, _return_code_name(chip));
    return false;
}

// Programs the whole flash over the serial boot loader. It unlocks, prepares and erases sectors 0
// to kLastSector, writes each firmware block piece by piece, then switches echo back on and starts
// execution at address 0. The firmware blocks must already be decoded, which Recover_Firmware does
// before the call. fingerprint is not used.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image,
                           std::string& serialPort, unsigned baudRate, Fingerprint& fingerprint) {
    (void)fingerprint;
    NXPSerialClass chip;
    if (chip.Connect(serialPort.c_str(), baudRate) != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", serialPort.c_str());
        display.message(Error, "Could not reopen the serial port %s",
                        EscapeControl(serialPort).c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (!_flash_step(display, chip, chip.Unlock(), "Could not unlock\n", "unlock")) {
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (!_flash_step(display, chip, chip.Prepare(0, kLastSector), "Could not prepare\n",
                     "prepare")) {
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (!_flash_step(display, chip, chip.Erase(0, kLastSector), "Could not erase\n", "erase")) {
        return false;
    }
    // Echo stays off for the whole transfer and is switched back on only after the last block.
    chip.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.path.c_str());

    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // count is one less than the number of blocks, leaving out the closing four-byte block: five
    // blocks show as "block i of 4".
    const int count = static_cast<int>(blocks.size()) - 1;
    unsigned total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& block = blocks[i];
        // A block too short to hold an address is skipped, not treated as an error.
        if (block.length < BirdFile::kAddressLength) {
            continue;
        }
        const unsigned payloadLength = block.length - BirdFile::kAddressLength;
        // A block of four payload bytes ends the list.
        if (payloadLength == 4) {
            break;
        }
        const unsigned char* payload = block.data + BirdFile::kAddressLength;
        // The destination is block.address; the first kAddressLength bytes of data are skipped to
        // reach the payload.
        unsigned address = block.address;
        display.message(Info, "Transferring firmware block %d of %d, %d bytes",
                        static_cast<int>(i + 1), count, static_cast<int>(payloadLength));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 static_cast<int>(payloadLength), address);
        unsigned done = 0;
        while (done < payloadLength) {
            // Pieces are kPieceSize bytes except the last. A 10000-byte block goes as 4096, 4096
            // and 1808 bytes, at address, address+4096 and address+8192.
            const unsigned n = std::min(kPieceSize, payloadLength - done);
            if (!_program_piece(display, chip, address, payload + done, n)) {
                display.display_progress(false);
                display.message(Error,
                                "The module's flash is incomplete; run the recovery again");
                return false;
            }
            address += n;
            done += n;
            // Progress is the fraction of the current block written, restarting from zero for each
            // block.
            display.update_progress(static_cast<double>(done) / payloadLength, nullptr);
        }
        display.display_progress(false);
        total += done;
    }
    display.message(Info, "Transferred %d blocks, %d total bytes", count, static_cast<int>(total));

    const aErr err = chip.SetEcho(true);
    if (err != aErrNone) {
        // Without the echo switch the chip was never told to start: the new
        // firmware is in flash but not running.
        display.message(Error, "Recovery Error transfering data to device ==> [%d, %s]",
                        static_cast<int>(err), aError_GetErrorText(err));
        display.message(Error,
                        "The firmware was written but not started: power-cycle the module to "
                        "start it");
        return false;
    }
    display.message(Info, "Rebooting Device");
    // Success is reported once echo is back on, whatever ExecuteFrom returns.
    chip.ExecuteFrom(0);
    return true;
}

// Sends the firmware through the recovery loader that Get_Fingerprint left on the chip. It
// connects, trying a module without a serial number first, then transfers with _transfer_firmware.
// One "Failed to transfer firmware" message covers both a _disableNimbus failure and a transfer
// failure.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image,
                           unsigned serialNumber, bool useUEIBytes) {
    Module module(0, static_cast<uint8_t>(0));
    aErr err = _disableNimbus(module, display);
    if (err == aErrNone) {
        if (!_connect_recovery_loader(module, serialNumber, true, false)) {
            display.message(Error, "Could not connect to device");
            return false;
        }
        err = _transfer_firmware(display, module, image, false, useUEIBytes);
    }
    if (err != aErrNone) {
        display.message(Error, "Failed to transfer firmware");
        return false;
    }
    return true;
}

}  // namespace

// Identifies the chip behind serialPort and records in recoveryTarget which path recovery must
// take: 2 when the serial ISP dialogue answers, 1 otherwise. The port lock is held for the whole
// call.
bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string serialPort,
                              unsigned serialNumber, std::string birdFile, unsigned baudRate,
                              bool reset) {
    StoreLock portLock;
    if (!_lock_port(display, portLock, storePath, serialPort)) {
        return false;
    }
    aErr openError = aErrNone;
    if (_get_fingerprint_lpc(serialPort, baudRate, fingerprint, &openError)) {
        recoveryTarget = 2;
        return true;
    }
    // recoveryTarget stays 1 even when the attempt below fails, and the caller stops on the false
    // result.
    recoveryTarget = 1;
    // A serial port that cannot be opened at all will not do for the i.MX
    // dialogue either: say why, in words the user can act on.
    if (serialPort != "USB" && _is_port_access_problem(openError)) {
        display.message(Error, "%s", _describe_port_problem(serialPort, openError).c_str());
        return false;
    }
    return _get_fingerprint_imx(display, *this, serialPort, serialNumber, birdFile, fingerprint,
                                reset);
}

// Recovers a module whose firmware does not start. It locks the port and identifies the chip, then
// asks the server for the serial number and build unless a file is given. It then locks the
// module, loads and checks the image, and programs it along recoveryTarget. override is not used.
// The elapsed time is reported only when the programming switch is reached, whether or not
// recovery succeeded.
bool Updater::Recover_Firmware(std::string serialPort, unsigned build, unsigned baudRate,
                               unsigned serialNumber, std::string birdFile, bool override) {
    (void)override;
    const uint64_t start = aTime_GetMSTicks();
    // The port is ours from identification to programming; the module, once
    // its serial number is known.
    StoreLock portLock;
    if (!_lock_port(display, portLock, storePath, serialPort)) {
        return false;
    }
    Fingerprint fingerprint;
    // Identification does not reset the module afterwards, so on the USB path the recovery loader
    // started there stays in place for _recover_firmware_imx.
    if (!Get_Fingerprint(fingerprint, serialPort, serialNumber, birdFile, kIdentificationBaud,
                         false)) {
        display.message(Error, "Could not get Device Identifier");
        return false;
    }

    if (birdFile.empty()) {
        unsigned recoveryBuild = 0;
        // The server maps the fingerprint to the module's serial number and recovery build.
        // serialNumber is overwritten, while a non-zero build from the caller still wins over the
        // server's.
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serialNumber,
                                                  &recoveryBuild, serverUrl.c_str())) {
            display.message(Error, "Failed to retrieve recovery information from Vexmoran server");
            return false;
        }
        if (build == 0) {
            build = recoveryBuild;
        }
    }

    StoreLock moduleLock;
    // Serial number 0 (not given with a file, and not asked of the server) skips the module lock.
    if (serialNumber != 0 && !_lock_module(display, moduleLock, storePath, serialNumber)) {
        return false;
    }

    BirdFile image;
    try {
        image = load_bird("Recovering", birdFile, serialNumber, build, true);
    } catch (const std::runtime_error&) {
        display.message(Error, "Failed to load bird file");
        return false;
    }
    if (image.blocks.empty()) {
        display.message(Error, "Failed to load bird file");
        return false;
    }
    if (!image.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS).empty()) {
        display.message(Error, "Updater does not support offline recovery");
        return false;
    }
    // Checked as stored (enciphered, for the LPC road) before anything is
    // erased or written.
    FirmwarePolicy policy(display, storePath, allowUnsigned);
    // A given file is checked with expected build 0, so its own build is not matched against
    // anything.
    if (!policy.AcceptFile(image, birdFile.empty() ? "build " + std::to_string(build) : birdFile,
                           birdFile.empty() ? build : 0)) {
        return false;
    }

    bool recovered = false;
    // Lives until the function returns, spanning both programming paths and the time message.
    const Interruption::WritingPhase writing;
    switch (recoveryTarget) {
        case 1:
            recovered = _recover_firmware_imx(display, image, serialNumber, useUEIBytes);
            break;
        case 2:
            // The firmware blocks are decoded with the chip's identifier words only after the
            // policy check above.
            image.DecodeFirmwareBlocks(fingerprint.words);
            recovered = _recover_firmware_lpc(display, image, serialPort, baudRate, fingerprint);
            break;
        default:
            display.message(Error, "Unknown device");
            break;
    }
    display.message(Info, "Update time: %.4f sec",
                    static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return recovered;
}
