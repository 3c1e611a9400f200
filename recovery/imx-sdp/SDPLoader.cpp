/*
 * Drives the boot ROM's serial download protocol over a transport it owns: each command is a
 * 17-byte report (id 1, then big-endian type, address, format and count), and each answer is
 * judged by the transport's parsers. writeLoader checks that the chip answers a status command,
 * sends the write file command, streams the image in data reports of at most 1024 bytes, then
 * expects the complete status; getFingerprint reads two registers after the same check. Parsed
 * answers that carry a mode update securityMode_. Without a transport from setLoader, the public
 * calls return kNoTransport, and startLoader does nothing.
 */
#include "recovery/imx-sdp/SDPLoader.h"

#include <algorithm>

#include "output/Log.h"

namespace {

constexpr uint8_t kCommandReport = 1;
constexpr uint8_t kDataReport = 2;
constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kJump = 0x0B0B;
constexpr uint8_t kAccess32 = 0x20;

void PutBig16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

void PutBig32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Byte 0 report id, 1–2 type, 3–6 address, 7 format, 8–11 count, all big-endian; bytes 12–16 stay
// zero. A write file of 2500 bytes puts 00 00 09 C4 at bytes 8–11.
void Command(std::vector<uint8_t>& p, uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
    p[0] = kCommandReport;
    PutBig16(p, 1, type);
    PutBig32(p, 3, address);
    p[7] = format;
    PutBig32(p, 8, count);
}

}  // namespace

bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
    // A rejected transport is not taken, so the caller still owns it and must free it.
    if (transport == nullptr || transport_) return false;
    transport_.reset(transport);
    return true;
}

unsigned SDPLoader::init() {
    if (!transport_) return kNoTransport;
    return transport_->init() ? kOk : kOpenFailed;
}

void SDPLoader::_fillCommand(std::vector<uint8_t>& packet) {
    // Callers clear the vector first, so each command starts as 17 zero bytes.
    if (packet.size() < kPacketSize) packet.resize(kPacketSize, 0);
}

void SDPLoader::_createStatusPacket(std::vector<uint8_t>& packet) {
    packet.clear();
    _fillCommand(packet);
    Command(packet, kErrorStatus, 0, 0, 0);
}

void SDPLoader::_createWriteFilePacket(std::vector<uint8_t>& packet, uint32_t address, uint32_t count) {
    packet.clear();
    _fillCommand(packet);
    Command(packet, kWriteFile, address, kAccess32, count);
}

void SDPLoader::_createJumpPacket(std::vector<uint8_t>& packet, uint32_t address) {
    packet.clear();
    _fillCommand(packet);
    Command(packet, kJump, address, 0, 0);
}

void SDPLoader::_create4ByteReadRegisterPacket(std::vector<uint8_t>& packet, uint32_t address) {
    packet.clear();
    _fillCommand(packet);
    Command(packet, kReadRegister, address, kAccess32, 4);
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& buffer) {
    // Each "%X " and the closing newline are shorter than Log's stamp threshold, so a dump prints
    // as one unstamped line.
    for (uint8_t b : buffer) Log::log(DEBUG_iMXSerial, "%X ", b);
    Log::log(DEBUG_iMXSerial, "\n");
}

void SDPLoader::_noteMode(const std::vector<uint8_t>& answer) {
    uint32_t mode = 0;
    // Only an answer the transport parses as carrying a mode changes securityMode_; any other
    // keeps the last one.
    if (transport_->getModeFromBuffer(answer, mode)) securityMode_ = mode;
}

ssize_t SDPLoader::_read(std::vector<uint8_t>& answer, unsigned timeoutMs) {
    // Cleared here because readData appends to what it is given.
    answer.clear();
    return transport_->readData(answer, timeoutMs);
}

bool SDPLoader::_expectResponse(const std::vector<uint8_t>& answer, uint32_t& word) {
    // Zeroed first because getDataFromBuffer ORs into the word.
    word = 0;
    if (!transport_->getDataFromBuffer(answer, 0, word)) return false;
    _noteMode(answer);
    return true;
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& answer) {
    uint32_t word = 0;
    return _expectResponse(answer, word) && word == kStatusComplete;
}

bool SDPLoader::_expectAck(const std::vector<uint8_t>& answer) {
    uint32_t word = 0;
    return _expectResponse(answer, word) && word == kStatusAck;
}

bool SDPLoader::_isConnectionAlive() {
    std::vector<uint8_t> packet;
    _createStatusPacket(packet);
    std::vector<uint8_t> answer;
    // Up to five tries, each read waiting 100 ms; any well-formed answer counts, whatever its
    // status word, and records the security mode.
    for (int attempt = 0; attempt < kAliveAttempts; ++attempt) {
        ssize_t written = transport_->writeData(packet);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(std::max<ssize_t>(written, 0)));
        _printBuffer(packet);
        ssize_t got = _read(answer, kAnswerTimeoutMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        _printBuffer(answer);
        // The answer decides: a chip that answered heard the command.
        uint32_t word = 0;
        if (_expectResponse(answer, word)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

unsigned SDPLoader::writeLoader(std::vector<uint8_t> image, unsigned address) {
    if (!transport_) return kNoTransport;
    if (!_isConnectionAlive()) return kNotAlive;

    std::vector<uint8_t> packet;
    // The count field carries the whole image size, which the data reports below must add up to.
    _createWriteFilePacket(packet, address, static_cast<uint32_t>(image.size()));
    ssize_t written = transport_->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    _printBuffer(packet);
    // Only a negative count is a failure: a transport need not report what it wrote.
    if (written < 0) {
        Log::log(DEBUG_iMXSerial, "Error: write file command not sent\n");
        return kSendFailed;
    }

    std::vector<uint8_t> answer;
    size_t offset = 0;
    int total = 0;
    int loop = 0;
    while (offset < image.size()) {
        // Timeout 0 only polls; any bytes that arrive before the image is fully sent are taken as
        // the ROM ending the write early.
        ssize_t got = _read(answer, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        if (got > 0) {
            _printBuffer(answer);
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return kDataInterrupted;
        }
        // 2500 bytes go as 1024, 1024 and 452, in reports of 1025, 1025 and 453 bytes with the id
        // 2 first.
        const size_t size = std::min(image.size() - offset, kMaxDataPerPacket);
        packet.assign(1, kDataReport);
        packet.insert(packet.end(), image.begin() + offset, image.begin() + offset + size);
        written = transport_->writeData(packet);
        offset += size;
        // total only feeds the log; success is decided by the final status word, not by these
        // counts.
        if (written >= 0) total += static_cast<int>(written);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", written,
                 total, loop, static_cast<long>(offset), static_cast<ssize_t>(size));
        if (written < 0) {
            Log::log(DEBUG_iMXSerial, "Error: data packet %d not sent\n", loop);
            return kSendFailed;
        }
        ++loop;
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);

    // On a serial line the last packets may still be on the wire; the chip answers only
    // after it has taken them all.
    if (!transport_->waitUntilSent()) {
        Log::log(DEBUG_iMXSerial, "Error: loader data still unsent\n");
        return kSendFailed;
    }
    _read(answer, kAnswerTimeoutMs);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(answer);
    // Only the complete status word passes; an ack or a malformed answer gives kTransferFailed.
    if (_expectSuccess(answer)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return kOk;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return kTransferFailed;
}

void SDPLoader::startLoader(unsigned address) {
    if (!transport_) return;
    std::vector<uint8_t> packet;
    _createJumpPacket(packet, address);
    ssize_t written = transport_->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
    _printBuffer(packet);
    // A started loader may not answer; the answer only tells the security mode.
    std::vector<uint8_t> answer;
    _read(answer, kAnswerTimeoutMs);
    _noteMode(answer);
}

unsigned SDPLoader::getFingerprint(uint64_t& value) {
    if (!transport_) return kNoTransport;
    if (!_isConnectionAlive()) return kNotAlive;
    // value is ORed into, so the caller passes it zeroed; the low register fills bits 0–31 and the
    // high one bits 32–63.
    const uint32_t registers[2] = {kFingerprintLow, kFingerprintHigh};
    for (int half = 0; half < 2; ++half) {
        std::vector<uint8_t> packet;
        _create4ByteReadRegisterPacket(packet, registers[half]);
        ssize_t written = transport_->writeData(packet);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", written);
        _printBuffer(packet);
        std::vector<uint8_t> answer;
        ssize_t got = _read(answer, kAnswerTimeoutMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        _printBuffer(answer);
        uint32_t word = 0;
        // When the second read fails, value already holds the low half.
        if (!_expectResponse(answer, word)) return kNoRegisterWord;
        value |= static_cast<uint64_t>(word) << (32 * half);
    }
    return kOk;
}
