// The text control channel: one command per line, one answer line
// ("OK ..." or "ERR ...") per command. See README.md for the command set.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Simulator.h"

namespace devsim {

namespace {

// Limit for flash and ram reads: 1 MiB, which makes a hex answer of up to 2 MiB characters.
constexpr uint32_t kMaxReadLength = 1u << 20;

// Base 0 means "0x10" gives 16, "010" gives 8 (octal) and "10" gives 10. Trailing text such as
// "12ab" is rejected, empty text throws and is rejected, and a leading '-' is rejected because
// stoull would wrap a negative value.
bool parseU32(const std::string& text, uint32_t& value) {
    try {
        size_t used = 0;
        const unsigned long long parsed = std::stoull(text, &used, 0);
        if (used != text.size() || parsed > 0xFFFFFFFFull || text[0] == '-') return false;
        value = static_cast<uint32_t>(parsed);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Each range is written with a leading space so the text can follow "OK" directly; the end value
// is exclusive, as writeDump reads end - start bytes.
std::string rangesText(const FlashModel& memory) {
    std::string text;
    char range[48];
    for (const auto& [start, end] : memory.ranges()) {
        std::snprintf(range, sizeof range, " 0x%08llX-0x%08llX", static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(end));
        text += range;
    }
    return text;
}

// Writes next to the target and renames, so a reader never sees half a file.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string& error) {
    // The temporary file sits in the target's directory, so the rename stays within one file
    // system.
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        // Checking after flush catches both a failed open and a failed write.
        if (!out) {
            error = "cannot write " + temp;
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rename to " + path;
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

// The help text already starts with "OK", so it is returned as the answer as it stands.
const char* kHelp =
    "OK commands: list | select SERIAL | status | counters | faults | fault NAME [ARGS] | heartbeat MS | "
    "option N [SUB] | flash ADDR LEN | ram ADDR LEN | flash-ranges | ram-ranges | flash-save PATH ADDR LEN | "
    "slot STORE SLOT | factory STORE | dump PATH | quit";

}  // namespace

// Sends the bytes to every attached, live link of the selected top device; when a routed device is
// selected, only links with routing active get them. A link whose send fails is marked dead but is
// still counted in the answer.
std::string Simulator::sendRaw(Control& control, const std::vector<uint8_t>& bytes) {
    Top& top = *control.top;
    int sent = 0;
    for (auto& link : top.links) {
        if (!link->attached || link->dead) continue;
        if (control.routed && !routingActive(top, *link)) continue;
        if (!link->io.send(bytes)) link->dead = true;
        ++sent;
    }
    return "OK links=" + std::to_string(sent);
}

// Splits the line on whitespace into a command and its arguments. Commands act on the selected
// routed device if there is one, otherwise on the top device, so control.top must already point at
// a device.
std::string Simulator::runControlCommand(Control& control, const std::string& line, int64_t now) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::vector<std::string> args;
    for (std::string word; in >> word;) args.push_back(word);
    DeviceModel& model = control.routed ? control.routed->model : control.top->model;

    if (command == "help") return kHelp;
    if (command == "quit") {
        // Only marks the channel; the caller acts on control.dead.
        control.dead = true;
        return "OK bye";
    }
    // Lists each top device with its module and TCP port, followed by its routed devices with
    // their I2C address and the router's original serial.
    if (command == "list") {
        std::string text = "OK";
        char entry[96];
        for (const auto& top : tops_) {
            std::snprintf(entry, sizeof entry, " %08X:module=%u:tcp=%u",
                          static_cast<unsigned>(top->model.serial()), top->model.module(), top->port);
            text += entry;
            for (const auto& routed : top->routed) {
                std::snprintf(entry, sizeof entry, " %08X:module=%u:i2c=%u:router=%08X",
                              static_cast<unsigned>(routed->model.serial()), routed->model.module(),
                              routed->model.spec().i2cAddress,
                              static_cast<unsigned>(top->model.spec().serial));
                text += entry;
            }
        }
        return text;
    }
    if (command == "select") {
        uint32_t serial = 0;
        // A serial without a prefix is read as hex, so "1A2B" becomes 0x1A2B; with "0x" it is
        // parsed as written.
        const bool prefixed =
            args.size() == 1 && (args[0].rfind("0x", 0) == 0 || args[0].rfind("0X", 0) == 0);
        if (args.size() != 1 || !parseU32(prefixed ? args[0] : "0x" + args[0], serial))
            return "ERR usage: select SERIAL";
        for (auto& top : tops_) {
            // A device matches on its current or its original serial; the first match wins, and
            // each top device is checked before its routed devices.
            if (top->model.serial() == serial || top->model.spec().serial == serial) {
                control.top = top.get();
                control.routed = nullptr;
                return "OK";
            }
            for (auto& routed : top->routed) {
                if (routed->model.serial() == serial || routed->model.spec().serial == serial) {
                    control.top = top.get();
                    control.routed = routed.get();
                    return "OK";
                }
            }
        }
        return "ERR no device " + args[0];
    }
    if (command == "status") {
        std::string text = "OK " + model.statusText();
        // Link and pty details are given only for top devices.
        if (!control.routed) {
            const auto& top = *control.top;
            int links = 0, forced = 0;
            for (const auto& link : top.links) {
                if (link->dead || !link->attached) continue;
                ++links;
                forced += link->forceRoute ? 1 : 0;
            }
            text += " tcp=" + std::to_string(top.port) + " links=" + std::to_string(links) +
                    " force-route=" + std::to_string(forced) +
                    " pty=" + (top.pty.path().empty() ? "-" : top.pty.path());
        }
        return text;
    }
    if (command == "counters") return "OK " + model.counters().text();
    if (command == "faults") return "OK " + model.faults().text();
    if (command == "fault") {
        if (args.empty()) return "ERR usage: fault NAME [ARGS]";
        // odd-address, garbage and inject send raw bytes to the links; every other name goes to
        // the model's applyFault.
        if (args[0] == "odd-address") return sendRaw(control, kOddAddressFrame);
        if (args[0] == "garbage") {
            uint32_t count = 16;
            if (args.size() > 1 && (!parseU32(args[1], count) || count > 4096))
                return "ERR usage: fault garbage [N<=4096]";
            std::vector<uint8_t> bytes(count);
            uint32_t state = 0x2545F491;  // fixed seed: the same garbage every run
            for (auto& byte : bytes) {
                // Each byte takes bits 16 to 23 of the next generator state. A count of 0 sends an
                // empty buffer and still answers OK.
                state = state * 1103515245u + 12345u;
                byte = static_cast<uint8_t>(state >> 16);
            }
            if (!bytes.empty()) bytes[0] |= 1;  // never a valid address
            return sendRaw(control, bytes);
        }
        if (args[0] == "inject") {
            // fromHex rejects text of odd length and any non-hex character.
            const auto bytes = args.size() == 2 ? fromHex(args[1]) : std::nullopt;
            if (!bytes) return "ERR usage: fault inject HEXBYTES";
            return sendRaw(control, *bytes);
        }
        // Passes everything after the first "fault" so the model parses the name and arguments
        // itself; "fault stall 500" passes " stall 500".
        const auto error = model.applyFault(line.substr(line.find("fault") + 5), now);
        return error.empty() ? "OK " + model.faults().text() : "ERR " + error;
    }
    if (command == "heartbeat") {
        uint32_t ms = 0;
        // The accepted range is 0 to 3600000 ms, which is one hour.
        if (args.size() != 1 || !parseU32(args[0], ms) || ms > 3600000) return "ERR usage: heartbeat MS";
        model.setHeartbeatMs(static_cast<int>(ms));
        return "OK";
    }
    if (command == "option") {
        uint32_t option = 0, sub = 0;
        // The option must be 0 to 63 and the optional sub-value 0 to 255.
        if (args.empty() || args.size() > 2 || !parseU32(args[0], option) || option > 63 ||
            (args.size() == 2 && (!parseU32(args[1], sub) || sub > 255)))
            return "ERR usage: option N [SUB]";
        // A numeric value is answered in preference to a byte value, which is given as hex with a
        // "hex:" prefix.
        if (const auto value =
                model.optionValue(static_cast<uint8_t>(option), static_cast<uint8_t>(sub), now))
            return "OK " + std::to_string(*value);
        if (const auto bytes = model.optionBytes(static_cast<uint8_t>(option)))
            return "OK hex:" + toHex(*bytes);
        return "ERR option " + args[0] + " has no value";
    }
    if (command == "flash" || command == "ram") {
        uint32_t address = 0, length = 0;
        if (args.size() != 2 || !parseU32(args[0], address) || !parseU32(args[1], length) ||
            length > kMaxReadLength)
            return "ERR usage: " + command + " ADDR LEN";
        const auto& memory = command == "flash" ? model.flash() : model.ram();
        return "OK " + toHex(memory.read(address, length));
    }
    if (command == "flash-ranges") return "OK" + rangesText(model.flash());
    if (command == "ram-ranges") return "OK" + rangesText(model.ram());
    if (command == "flash-save") {
        uint32_t address = 0, length = 0;
        // Unlike flash and ram, the length here has no upper limit, and the answer gives the
        // number of bytes saved.
        if (args.size() != 3 || !parseU32(args[1], address) || !parseU32(args[2], length))
            return "ERR usage: flash-save PATH ADDR LEN";
        const auto bytes = model.flash().read(address, length);
        std::string error;
        if (!writeFileAtomically(args[0], std::string(bytes.begin(), bytes.end()), error))
            return "ERR " + error;
        return "OK " + std::to_string(bytes.size());
    }
    if (command == "slot") {
        uint32_t store = 0, slot = 0;
        if (args.size() != 2 || !parseU32(args[0], store) || !parseU32(args[1], slot))
            return "ERR usage: slot STORE SLOT";
        const auto bytes = model.storeSlot(store, slot);
        // storeSlot gives nothing for a store or slot number that does not exist.
        return bytes ? "OK " + toHex(*bytes) : "ERR no such slot";
    }
    if (command == "factory") {
        uint32_t store = 0;
        if (args.size() != 1 || !parseU32(args[0], store)) return "ERR usage: factory STORE";
        const auto bytes = model.factoryData(store);
        return bytes ? "OK " + toHex(*bytes) : "ERR no such store";
    }
    if (command == "dump") {
        if (args.size() != 1) return "ERR usage: dump PATH";
        std::string error;
        return writeDump(args[0], error) ? "OK" : "ERR " + error;
    }
    return "ERR unknown command '" + command + "'";
}

// Builds the whole dump in memory and writes it in one step. Each device gets a header with its
// original serial, its status and counters, and then one line per flash and RAM range with the
// start address and the contents in hex. Routed devices follow the top device that carries them.
bool Simulator::writeDump(const std::string& path, std::string& error) const {
    std::ostringstream out;
    auto device = [&](const char* kind, const DeviceModel& model) {
        char header[64];
        std::snprintf(header, sizeof header, "[%s %08X]\n", kind, static_cast<unsigned>(model.spec().serial));
        out << header << "status " << model.statusText() << "\n"
            << "counters " << model.counters().text() << "\n";
        for (const auto* memory : {&model.flash(), &model.ram()}) {
            // Tells flash from RAM by comparing addresses.
            const char* name = memory == &model.flash() ? "flash" : "ram";
            for (const auto& [start, end] : memory->ranges()) {
                char range[48];
                std::snprintf(range, sizeof range, "%s 0x%08llX ", name,
                              static_cast<unsigned long long>(start));
                out << range
                    << toHex(memory->read(static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)))
                    << "\n";
            }
        }
    };
    out << "# device-sim dump\n";
    for (const auto& top : tops_) {
        device("device", top->model);
        for (const auto& routed : top->routed) device("routed", routed->model);
    }
    return writeFileAtomically(path, out.str(), error);
}

}  // namespace devsim
