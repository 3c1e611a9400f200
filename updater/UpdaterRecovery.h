// Internal routines of recovery through a processor's boot ROM: reading the fingerprint and
// rewriting the firmware of an LPC chip over serial ISP or of an i.MX chip through its live loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/cvErrors.h"
#include "output/UpdaterDisplayInterface.h"
#include "updater/Fingerprint.h"

class BirdFile;
class Updater;

// LPC: the chip's device serial number over ISP. Nothing is shown; the log says what failed. A chip
// still synchronised from an earlier run is taken as it is. probeBytes: bytes the probe sent to a
// port where no LPC chip answered.
bool _get_fingerprint_lpc(const std::string& port, unsigned baud, Fingerprint& fingerprint,
                          size_t* probeBytes = nullptr);

// One firmware block as the LPC recovery writes it: code bytes and their flash address.
struct LpcFlashBlock {
    uint32_t address = 0;
    const unsigned char* code = nullptr;
    uint32_t size = 0;
};

// The firmware blocks to write, in file order, up to the end marker (a block of four code bytes;
// blocks after it are passed over). Empty, with a reason in `problem`, when the image cannot be
// written whole into the chip's flash or would not start there: no code at all, a block that does
// not fit or is not aligned, blocks whose copies overlap, or decoded code at address 0 that is no
// vector table the chip's boot ROM would start (the image was made for another chip).
std::vector<LpcFlashBlock> _plan_lpc_flash(const BirdFile& image, std::string& problem);

// Empty when the block, the one at address 0, starts with a vector table the LPC176x boot ROM takes
// as valid user code: words 0-7 summing to 0, the stack pointer in RAM, the reset vector in flash
// with its Thumb bit set. Otherwise why not.
std::string _lpc_vector_problem(const LpcFlashBlock& block);

// Empty when port names a serial device this tool can use; otherwise the cause in words
// ("cannot open /dev/ttyUSB9: No such file or directory", "... is not a terminal").
std::string _serial_port_problem(const std::string& port);

// Unlocks, erases sectors 0-29, writes every planned block through the RAM buffer in 4096-byte
// chunks, each compared back after its copy, the chunk at address 0 last, and starts the firmware.
// The image is refused before anything is erased when the plan refuses it. The fingerprint read
// must have synchronised the chip at the same rate.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port,
                           unsigned baud, Fingerprint& fingerprint);

// The ISP probe leaves a few bytes on a line where an i.MX boot ROM may listen: fills up that
// serial-download command frame so the ROM reads the next command from its first byte.
void _finish_probe_frame(const std::string& port, size_t probeBytes);
// i.MX: writes every loader block at its address over the boot ROM's serial download protocol (port
// "USB": the ROM's HID device, else a serial port) and starts the loader.
cvErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port);
// i.MX: writes the live loader over SDP, connects to it over USB and reads system option 39.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          unsigned serial, const std::string& file, Fingerprint& fingerprint, bool reset);
// Sends the firmware to the live loader with the normal upgrade flow.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, unsigned serial);
