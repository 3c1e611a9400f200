// LPC17xx ISP command handler (see IspChip.h).
#include "IspChip.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace lpcsim {

namespace {

// Decimal argument the U command must match exactly before E, C and G are accepted; any other
// number answers INVALID_CODE.
constexpr uint32_t kUnlockCode = 23130;
// A write or read block holds at most this many data lines before its checksum line, so a full
// block carries 20 × 45 = 900 bytes.
constexpr int kLinesPerChecksum = 20;
// Largest byte count one uuencoded line may carry; uudecodeLine refuses a line whose length
// character claims more.
constexpr size_t kBytesPerLine = 45;
// Size of the flood sent for a letter in options_.garbage; every byte lies between '!' and 'z', so
// no CR or LF ends it and no status line follows.
constexpr size_t kGarbageBytes = 2000;
constexpr uint8_t kEscape = 0x1B;

// Every status reply is the decimal Status code and CR LF, so CMD_SUCCESS goes out as "0" then CR
// LF.
std::string statusLine(int code) { return std::to_string(code) + "\r\n"; }

// Only words that start with a digit pass, so a sign, leading space or anything strtoull would
// skip is refused. The number is always read as decimal. Trailing characters or values above 32
// bits also fail, and value is then left untouched.
bool parseNumber(const std::string& word, uint32_t& value) {
    if (word.empty() || !std::isdigit(static_cast<unsigned char>(word[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

uint32_t sectorStart(uint32_t sector) {
    return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000;
}

// Inverse of sectorStart: 0x3FFF lies in sector 3, and 0x12345 lies in sector 16 because 0x2345 /
// 0x8000 is 0.
uint32_t sectorOf(uint32_t address) {
    return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000;
}

// Writes a length character, then four characters for each group of three bytes, with a short last
// group padded with zero bytes. So 4 bytes give 1 + 2 × 4 = 9 characters. No line end is added.
std::string uuencodeLine(const uint8_t* bytes, size_t n) {
    // A six-bit value maps to value + 0x20, except 0, which becomes 0x60 instead of a space.
    auto c = [](uint32_t v) { return static_cast<char>((v & 0x3F) == 0 ? 0x60 : (v & 0x3F) + 0x20); };
    std::string text(1, c(static_cast<uint32_t>(n)));
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t bits = uint32_t{bytes[i]} << 16 |
                              uint32_t{i + 1 < n ? bytes[i + 1] : uint8_t{0}} << 8 |
                              uint32_t{i + 2 < n ? bytes[i + 2] : uint8_t{0}};
        text += c(bits >> 18);
        text += c(bits >> 12);
        text += c(bits >> 6);
        text += c(bits);
    }
    return text;
}

// The first character gives the byte count, and only that many bytes are kept from the decoded
// groups. Padding bytes and characters past the needed groups are ignored.
bool uudecodeLine(const std::string& text, std::vector<uint8_t>& bytes) {
    bytes.clear();
    if (text.empty()) return false;
    // The & 0x3F makes 0x60 decode to 0, matching the encoder; a space also decodes to 0.
    auto v = [](char ch) { return static_cast<uint32_t>((static_cast<unsigned char>(ch) - 0x20) & 0x3F); };
    // Any character outside space..0x60 makes the whole line malformed, lower-case letters
    // included.
    for (char ch : text)
        if (ch < 0x20 || ch > 0x60) return false;
    const size_t n = v(text[0]);
    // The line must carry enough groups for its count: 45 bytes need 1 + 15 × 4 = 61 characters.
    // Shorter lines are refused, so the loop below never indexes past the text.
    if (n > kBytesPerLine || text.size() < 1 + (n + 2) / 3 * 4) return false;
    for (size_t i = 1; bytes.size() < n; i += 4) {
        const uint32_t bits = v(text[i]) << 18 | v(text[i + 1]) << 12 | v(text[i + 2]) << 6 | v(text[i + 3]);
        for (int k = 2; k >= 0 && bytes.size() < n; --k)
            bytes.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    }
    return true;
}

// flash and ram are used in place and never freed by the chip. It starts in Command when the
// options say a host has already synchronised; otherwise it waits for the '?' of baud detection.
IspChip::IspChip(const ChipOptions& options, uint8_t* flash, uint8_t* ram)
    : options_(options),
      flash_(flash),
      ram_(ram),
      bootRom_(kBootRomSize),
      state_(options.synchronised ? State::Command : State::Autobaud),
      resendLeft_(options.resendCount),
      badReadLeft_(options.badReadChecksums) {
    // Recognisable stand-in for the ROM: its own reset vectors, then a pattern.
    for (uint32_t i = 0; i < kBootRomSize; ++i) bootRom_[i] = static_cast<uint8_t>(0xB0 ^ (i * 7));
}

void IspChip::event(const std::string& text) {
    if (onEvent) onEvent(text);
}

// Bytes are echoed one at a time as they arrive; the reply to a line is produced only when its CR
// or LF comes. While silent, or after a successful G, every byte is ignored and nothing is sent.
void IspChip::receive(uint8_t byte, std::string& out) {
    if (options_.silent || state_ == State::Running) return;
    if (state_ == State::Autobaud) {
        // Baud detection: anything but '?' is noise.
        if (byte == '?') {
            out += "Synchronized\r\n";
            state_ = State::SyncLine;
            line_.clear();
        }
        return;
    }
    // ESC ends whatever command is under way (a write's or read's data phase included); the
    // chip then waits for a new command line.
    if (byte == kEscape && options_.escape &&
        (state_ == State::Command || state_ == State::WriteData || state_ == State::ReadAck)) {
        // Only the end of a W or R data phase is logged; ESC in Command just discards the partial
        // line.
        if (state_ != State::Command) event("ESC");
        state_ = State::Command;
        line_.clear();
        overlong_ = false;
        block_.clear();
        lines_ = 0;
        blockBad_ = false;
        return;
    }
    // dropEcho is matched only against the first character of a command line, and only its echo is
    // dropped; the byte still enters line_. With dropEcho "J", typing J then CR echoes just the
    // CR.
    const bool lineStart = line_.empty() && !overlong_;
    const bool dropped = state_ == State::Command && lineStart &&
                         options_.dropEcho.find(static_cast<char>(byte)) != std::string::npos;
    // echo_ starts true and is changed only by the A command.
    if (echo_ && !dropped) out += static_cast<char>(byte);
    // A line ends at CR or LF, whichever comes first; the other one then ends an
    // empty line, and empty lines are passed over.
    if (byte != '\r' && byte != '\n') {
        // Bytes past kMaxLine are not stored; the line is marked overlong and refused whole once
        // it ends.
        if (line_.size() < kMaxLine)
            line_ += static_cast<char>(byte);
        else
            overlong_ = true;
        return;
    }
    // With CR LF, the CR ends the line and the LF then ends an empty one, which returns here with
    // no reply.
    if (line_.empty() && !overlong_) return;
    std::string text;
    text.swap(line_);
    const bool tooLong = overlong_;
    overlong_ = false;
    if (tooLong) {
        // A line the chip could not hold is refused whole.
        if (state_ == State::Command) out += statusLine(INVALID_COMMAND);
        // In a write's data phase, an overlong line still counts as one of the block's lines and
        // marks the block bad, so its checksum is answered RESEND.
        if (state_ == State::WriteData) {
            blockBad_ = true;
            ++lines_;
        }
        return;
    }
    line(text, out);
}

void IspChip::line(const std::string& text, std::string& out) {
    switch (state_) {
        case State::SyncLine:
            // Only an exact match is accepted. Anything else, like a crystal line that is not a
            // decimal number, sends the chip back to waiting for '?' without a reply.
            if (text == "Synchronized") {
                out += "OK\r\n";
                state_ = State::CrystalLine;
            } else {
                state_ = State::Autobaud;
            }
            return;
        case State::CrystalLine: {
            uint32_t khz = 0;
            // The crystal frequency is checked to be a number but not otherwise used, apart from
            // the event text.
            if (parseNumber(text, khz)) {
                out += "OK\r\n";
                state_ = State::Command;
                event("sync " + text);
            } else {
                state_ = State::Autobaud;
            }
            return;
        }
        case State::Command:
            if (!text.empty()) command(text, out);
            return;
        case State::WriteData:
            writeDataLine(text, out);
            return;
        case State::ReadAck:
            readAck(text, out);
            return;
        default:
            return;
    }
}

// Words are split at whitespace. A command letter exists only when the first word is one
// character, so "JJ" gets INVALID_COMMAND. Fault options are applied before any argument is
// checked, so a forced status or a flood answers even a malformed line.
void IspChip::command(const std::string& text, std::string& out) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // A line of only spaces or tabs gets no reply at all.
    if (words.empty()) return;
    const char letter = words[0].size() == 1 ? words[0][0] : '\0';
    if (letter != '\0' && options_.noStatus.find(letter) != std::string::npos) return;
    if (letter != '\0' && options_.garbage.find(letter) != std::string::npos) {
        for (size_t i = 0; i < kGarbageBytes; ++i) out += static_cast<char>('!' + (i * 13) % 90);
        return;
    }
    if (letter != '\0') {
        auto forced = options_.forcedStatus.find(letter);
        if (forced != options_.forcedStatus.end()) {
            out += statusLine(forced->second);
            return;
        }
    }
    std::vector<uint32_t> args;
    // Every later word must be a decimal number. The first bad one ends the command with
    // PARAM_ERROR, or with INVALID_COMMAND when there is no letter.
    for (size_t i = 1; i < words.size(); ++i) {
        uint32_t v = 0;
        if (!parseNumber(words[i], v)) {
            // G takes a mode letter as its last word.
            if (letter == 'G' && i == 2) continue;
            out += statusLine(letter == '\0' ? INVALID_COMMAND : PARAM_ERROR);
            return;
        }
        args.push_back(v);
    }
    std::string extra;
    // run may leave further reply lines in extra, which follow the status line even on failure, as
    // I's address and word after SECTOR_NOT_BLANK do.
    const int status = letter == '\0' ? INVALID_COMMAND : run(letter, args, words, extra);
    out += statusLine(status);
    out += extra;
    // An R that entered its data phase sends its first block right after the status line, without
    // waiting for the host.
    if (status == CMD_SUCCESS && state_ == State::ReadAck) sendReadBlock(out);
}

// Returns the status of one command with numeric arguments a. It may move state_ to WriteData,
// ReadAck or Running, which decides how receive treats later bytes.
int IspChip::run(char letter, const std::vector<uint32_t>& a, const std::vector<std::string>& words,
                 std::string& extra) {
    auto need = [&](size_t n) { return a.size() == n; };
    // Sectors run 0..kSectorCount-1 and a range must not be reversed: P 3 2 and P 0 30 both give
    // INVALID_SECTOR.
    auto sectorsValid = [](uint32_t first, uint32_t last) { return first <= last && last < kSectorCount; };
    switch (letter) {
        case 'U':
            if (!need(1)) return PARAM_ERROR;
            if (a[0] != kUnlockCode) return INVALID_CODE;
            unlocked_ = true;
            event("U");
            return CMD_SUCCESS;
        case 'B': {
            if (!need(2)) return PARAM_ERROR;
            // An unknown rate is refused before the stop-bit count is looked at.
            static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
            bool known = false;
            for (uint32_t r : kRates) known = known || r == a[0];
            if (!known) return INVALID_BAUD_RATE;
            if (a[1] != 1 && a[1] != 2) return INVALID_STOP_BIT;
            event("B " + std::to_string(a[0]));
            // The callback runs before the status line is added to out, so a listener that changes
            // pacing applies the new rate to this command's own reply.
            if (onBaudRate) onBaudRate(a[0]);
            return CMD_SUCCESS;
        }
        case 'A':
            if (!need(1) || a[0] > 1) return PARAM_ERROR;
            echo_ = a[0] == 1;
            event("A " + std::to_string(a[0]));
            return CMD_SUCCESS;
        case 'J':
            extra = std::to_string(options_.partId) + "\r\n";
            return CMD_SUCCESS;
        case 'K':
            extra = std::to_string(options_.bootMajor) + "\r\n" + std::to_string(options_.bootMinor) + "\r\n";
            return CMD_SUCCESS;
        case 'N':
            for (uint32_t w : options_.serial) extra += std::to_string(w) + "\r\n";
            return CMD_SUCCESS;
        case 'P':
            if (!need(2)) return PARAM_ERROR;
            if (!sectorsValid(a[0], a[1])) return INVALID_SECTOR;
            // E and C clear all prepared flags, so a P is needed again before every E or C.
            for (uint32_t s = a[0]; s <= a[1]; ++s) prepared_[s] = true;
            event("P " + std::to_string(a[0]) + " " + std::to_string(a[1]));
            return CMD_SUCCESS;
        case 'E':
            if (!need(2)) return PARAM_ERROR;
            // Locking is checked before the sector range, so a locked chip answers CMD_LOCKED even
            // for bad sectors.
            if (!unlocked_) return CMD_LOCKED;
            if (!sectorsValid(a[0], a[1])) return INVALID_SECTOR;
            for (uint32_t s = a[0]; s <= a[1]; ++s)
                if (!prepared_[s]) return SECTOR_NOT_PREPARED;
            // Erases from the first sector's start to the start of the sector after the last: E 16
            // 17 fills 0x10000..0x1FFFF with 0xFF.
            std::memset(flash_ + sectorStart(a[0]), 0xFF, sectorStart(a[1] + 1) - sectorStart(a[0]));
            std::fill(std::begin(prepared_), std::end(prepared_), false);
            event("E " + std::to_string(a[0]) + " " + std::to_string(a[1]));
            return CMD_SUCCESS;
        // Reads flash_ directly, so the boot ROM remap does not hide the start of sector 0 here.
        // On the first word that is not all ones, extra carries its address and value, both in
        // decimal.
        case 'I': {
            if (!need(2)) return PARAM_ERROR;
            if (!sectorsValid(a[0], a[1])) return INVALID_SECTOR;
            for (uint32_t at = sectorStart(a[0]); at < sectorStart(a[1] + 1); at += 4) {
                uint32_t word = 0;
                std::memcpy(&word, flash_ + at, 4);
                if (word != 0xFFFFFFFF) {
                    extra = std::to_string(at) + "\r\n" + std::to_string(word) + "\r\n";
                    return SECTOR_NOT_BLANK;
                }
            }
            return CMD_SUCCESS;
        }
        case 'W':
            if (!need(2)) return PARAM_ERROR;
            // W targets RAM only, and the whole range must lie inside one RAM region: W at
            // 0x10007FFC with count 8 crosses the end of local RAM and gives ADDR_NOT_MAPPED.
            if (a[0] % 4 != 0) return ADDR_ERROR;
            if (a[1] % 4 != 0) return COUNT_ERROR;
            if (ramAt(a[0], a[1]) == nullptr) return ADDR_NOT_MAPPED;
            if (a[1] == 0) return CMD_SUCCESS;
            address_ = a[0];
            count_ = a[1];
            done_ = 0;
            block_.clear();
            lines_ = 0;
            blockBad_ = false;
            state_ = State::WriteData;
            return CMD_SUCCESS;
        case 'R':
            if (!need(2)) return PARAM_ERROR;
            if (a[0] % 4 != 0) return ADDR_ERROR;
            if (a[1] % 4 != 0) return COUNT_ERROR;
            // R may read flash, RAM or boot ROM, but the whole range must fall within one of them.
            if (!readable(a[0], a[1])) return ADDR_NOT_MAPPED;
            if (a[1] == 0) return CMD_SUCCESS;
            address_ = a[0];
            count_ = a[1];
            done_ = 0;
            state_ = State::ReadAck;
            event("R " + std::to_string(a[0]) + " " + std::to_string(a[1]));
            return CMD_SUCCESS;
        case 'C': {
            if (!need(3)) return PARAM_ERROR;
            if (!unlocked_) return CMD_LOCKED;
            const uint32_t dst = a[0], src = a[1], count = a[2];
            // Checks run in order: lock, destination aligned to 256, source aligned to 4, count in
            // {256, 512, 1024, 4096}, destination inside flash, source inside RAM, then every
            // sector the destination touches must be prepared.
            if (dst % 256 != 0) return DST_ADDR_ERROR;
            if (src % 4 != 0) return SRC_ADDR_ERROR;
            if (count != 256 && count != 512 && count != 1024 && count != 4096) return COUNT_ERROR;
            if (!flashRange(dst, count)) return DST_ADDR_NOT_MAPPED;
            const uint8_t* from = ramAt(src, count);
            if (from == nullptr) return SRC_ADDR_NOT_MAPPED;
            // A 512-byte copy to 0xFF00 touches sectors 15 and 16, so both must be prepared.
            for (uint32_t s = sectorOf(dst); s <= sectorOf(dst + count - 1); ++s)
                if (!prepared_[s]) return SECTOR_NOT_PREPARED;
            // Programming only clears bits, as NOR flash does.
            for (uint32_t i = 0; i < count; ++i) flash_[dst + i] &= from[i];
            // copies_ counts only copies that passed every check. With corruptCopy 2, the second
            // such copy writes the complement of the source's last byte, which may set bits the
            // AND above left clear.
            if (++copies_ == options_.corruptCopy)
                flash_[dst + count - 1] = static_cast<uint8_t>(~from[count - 1]);
            std::fill(std::begin(prepared_), std::end(prepared_), false);
            event("C " + std::to_string(dst) + " " + std::to_string(src) + " " + std::to_string(count));
            return CMD_SUCCESS;
        }
        case 'M': {
            if (!need(3)) return PARAM_ERROR;
            if (a[0] % 4 != 0) return SRC_ADDR_ERROR;
            if (a[1] % 4 != 0) return DST_ADDR_ERROR;
            if (a[2] % 4 != 0) return COUNT_ERROR;
            // Both ranges go through readable, so either may lie in flash, RAM or boot ROM.
            if (!readable(a[0], a[2])) return SRC_ADDR_NOT_MAPPED;
            if (!readable(a[1], a[2])) return DST_ADDR_NOT_MAPPED;
            for (uint32_t i = 0; i < a[2]; ++i) {
                // readByte applies the boot ROM remap, so flash below 512 compares as the ROM
                // pattern. A mismatch reports its offset rounded down to a word: a difference at
                // byte 6 reports 4.
                if (readByte(a[0] + i) != readByte(a[1] + i)) {
                    extra = std::to_string(i & ~3u) + "\r\n";
                    return COMPARE_ERROR;
                }
            }
            event("M " + std::to_string(a[0]) + " " + std::to_string(a[1]) + " " + std::to_string(a[2]));
            return CMD_SUCCESS;
        }
        case 'G':
            // G needs exactly an address and the mode word T. After success the chip is Running
            // and ignores every further byte.
            if (a.size() != 1 || words.size() != 3) return PARAM_ERROR;
            if (words[2] != "T") return PARAM_ERROR;
            if (!unlocked_) return CMD_LOCKED;
            // Only an odd address is refused; the address is not checked against any region.
            if (a[0] % 2 != 0) return ADDR_ERROR;
            state_ = State::Running;
            event("G " + std::to_string(a[0]));
            return CMD_SUCCESS;
        default:
            return INVALID_COMMAND;
    }
}

// Lines are data until the block has 20 lines or holds every byte still owed; the next line is its
// checksum. For a W of 1000 bytes, the first block is 20 full lines (900 bytes) and the second is
// 3 lines of 45, 45 and 10 bytes, each followed by a checksum.
void IspChip::writeDataLine(const std::string& text, std::string& out) {
    const uint32_t pending = static_cast<uint32_t>(block_.size());
    if (lines_ < kLinesPerChecksum && done_ + pending < count_) {
        std::vector<uint8_t> bytes;
        // A malformed line, or one that would run past count_, marks the block bad but still
        // counts, so the checksum is still expected where the host sends it.
        if (!uudecodeLine(text, bytes) || done_ + pending + bytes.size() > count_)
            blockBad_ = true;
        else
            block_.insert(block_.end(), bytes.begin(), bytes.end());
        ++lines_;
        return;
    }
    // The checksum is the plain sum of the block's bytes, wrapping at 32 bits. A block with a bad
    // line, or a checksum line that is not a number, is answered RESEND.
    uint32_t checksum = 0;
    bool parsed = parseNumber(text, checksum);
    if (!parsed && options_.looseChecksum) {
        // strtoul reads whatever leading number it finds and gives 0 when there is none, so here
        // any line is accepted as a checksum.
        checksum = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
        parsed = true;
    }
    uint32_t actual = 0;
    for (uint8_t b : block_) actual += b;
    const bool good = parsed && !blockBad_ && checksum == actual;
    // Forced resends are spent only on good blocks: with resendCount 2, the first two correct
    // blocks each get RESEND and are discarded. done_ stays put, so the host resends the same
    // bytes.
    if (good && resendLeft_ == 0) {
        // ramAt cannot return null here: W checked the whole range, and done_ + pending never
        // exceeds count_.
        std::memcpy(ramAt(address_ + done_, pending), block_.data(), pending);
        done_ += pending;
        out += "OK\r\n";
        event("OK " + std::to_string(lines_) + " " + std::to_string(pending));
    } else {
        if (good) --resendLeft_;
        out += "RESEND\r\n";
        event("RESEND");
    }
    block_.clear();
    lines_ = 0;
    blockBad_ = false;
    // The W event is logged only once every byte has been accepted.
    if (done_ == count_) {
        state_ = State::Command;
        event("W " + std::to_string(address_) + " " + std::to_string(count_));
    }
}

// Sends up to 20 lines from done_ onward, each ended by CR LF, then the decimal byte sum. done_ is
// not advanced here; block_ only records how many bytes went out, so readAck can advance by that
// many on OK or send the same range again.
void IspChip::sendReadBlock(std::string& out) {
    uint32_t at = done_;
    uint32_t sum = 0;
    for (int line = 0; line < kLinesPerChecksum && at < count_; ++line) {
        uint8_t bytes[kBytesPerLine];
        const uint32_t n = std::min<uint32_t>(kBytesPerLine, count_ - at);
        for (uint32_t i = 0; i < n; ++i) {
            bytes[i] = readByte(address_ + at + i);
            sum += bytes[i];
        }
        out += uuencodeLine(bytes, n) + "\r\n";
        at += n;
    }
    // A forced bad checksum is one more than the true sum and is spent per block sent, resends
    // included, so the block comes out right once the count is used up.
    if (badReadLeft_ > 0) {
        --badReadLeft_;
        ++sum;
        event("R BAD CHECKSUM");
    }
    out += std::to_string(sum) + "\r\n";
    block_.assign(at - done_, 0);  // only its size matters for a read
}

void IspChip::readAck(const std::string& text, std::string& out) {
    // With echo on, the host's OK or RESEND was already echoed byte by byte in receive; this
    // repeats it only when echo is off.
    if (options_.echoAcks && !echo_ && (text == "OK" || text == "RESEND")) out += text + "\r\n";
    if (text == "OK") {
        // OK that reaches count_ ends the read with no further output. RESEND leaves done_
        // unchanged, so the same block goes out again.
        done_ += static_cast<uint32_t>(block_.size());
        if (done_ >= count_) {
            state_ = State::Command;
            return;
        }
    } else if (text != "RESEND") {
        // Anything else ends the transfer.
        state_ = State::Command;
        return;
    }
    sendReadBlock(out);
}

// ram_ holds local RAM first and AHB RAM after it, so 0x2007C010 maps to ram_ + 32768 + 16. The
// end is summed in 64 bits, so a range near 0xFFFFFFFF cannot wrap past the bound.
uint8_t* IspChip::ramAt(uint32_t address, uint32_t count) {
    const uint64_t end = uint64_t{address} + count;
    if (address >= kLocalRamBase && end <= uint64_t{kLocalRamBase} + kLocalRamSize)
        return ram_ + (address - kLocalRamBase);
    if (address >= kAhbRamBase && end <= uint64_t{kAhbRamBase} + kAhbRamSize)
        return ram_ + kLocalRamSize + (address - kAhbRamBase);
    return nullptr;
}

// Flash starts at address 0, so only the end is checked, summed in 64 bits so it cannot wrap.
bool IspChip::flashRange(uint32_t address, uint32_t count) const {
    return uint64_t{address} + count <= kFlashSize;
}

// A range must lie wholly inside flash, one RAM region or the boot ROM; one that spans two of them
// is not readable.
bool IspChip::readable(uint32_t address, uint32_t count) {
    const uint64_t end = uint64_t{address} + count;
    return flashRange(address, count) || ramAt(address, count) != nullptr ||
           (address >= kBootRomBase && end <= uint64_t{kBootRomBase} + kBootRomSize);
}

// While remapBootRom is set, the first kRemappedBytes of flash read from the boot ROM. Addresses
// outside every region read as 0.
uint8_t IspChip::readByte(uint32_t address) {
    if (address < kFlashSize) {
        if (options_.remapBootRom && address < kRemappedBytes) return bootRom_[address];
        return flash_[address];
    }
    if (address >= kBootRomBase && address - kBootRomBase < kBootRomSize)
        return bootRom_[address - kBootRomBase];
    const uint8_t* ram = ramAt(address, 1);
    return ram != nullptr ? *ram : 0;
}

}  // namespace lpcsim
