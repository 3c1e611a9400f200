/*
 * Builds the --json document. Each result method stores its piece under a fixed member of `body`,
 * and a later call writing the same member replaces the earlier piece. Document() joins those
 * pieces with the program name, the version, the commands in the order Ran() named them, the exit
 * status, and the error and warning lines the display showed. Empty texts and several zero serials
 * or build numbers are written as JSON null, so a reader can test for absence. Document() is const
 * and can be called at any point without changing the report.
 */
#include "app/JsonReport.h"

#include <cstdio>

#include "common/base/cvDefs.h"
#include "server/UpdateServerRequest.h"
#include "updater_version.h"

using nlohmann::json;

namespace {
// An empty text becomes null, so a ShownError whose cause was never shown gives "cause": null.
json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

json error_json(const ShownError& error) {
    return {{"message", error.message}, {"cause", text_or_null(error.cause)}};
}

// Always eight upper-case hex digits padded with zeros, e.g. 0x1A2B gives "00001A2B"; the buffer
// holds those eight plus the terminating NUL.
std::string word_text(uint32_t word) {
    char text[9];
    snprintf(text, sizeof text, "%08X", word);
    return text;
}
}  // namespace

std::string JsonReport::SerialText(uint32_t serial) { return word_text(serial); }

// Any link type not listed here is named "unknown".
const char* JsonReport::LinkName(linkType type) {
    switch (type) {
        case linkTypeUSB:
            return "USB";
        case linkTypeTCPIP:
            return "TCP/IP";
        case linkTypeSerial:
            return "serial";
        case linkTypeSkylanClient:
            return "shared";
        default:
            return "unknown";
    }
}

json JsonReport::DeviceJson(const DeviceInfo& device) {
    const linkSpec& spec = device.spec;
    // routerSerial is null when there is no router serial (0) or when it equals the device's own
    // serial, so only a distinct router shows. errorText is looked up only for a nonzero error
    // code, and address starts null and is filled below for network links only.
    json row = {
        {"serial", SerialText(spec.serialNumber)},
        {"module", spec.module},
        {"router", spec.router},
        {"routerSerial", spec.routerSerialNumber != 0 && spec.routerSerialNumber != spec.serialNumber
                             ? json(SerialText(spec.routerSerialNumber))
                             : json(nullptr)},
        {"model", cvDefs_GetModelName(spec.model)},
        {"modelNumber", spec.model},
        {"version", std::to_string(device.major) + "." + std::to_string(device.minor) + "." +
                        std::to_string(device.patch)},
        {"build", device.build},
        {"link", LinkName(spec.type)},
        {"address", nullptr},
        {"busAddress", device.networkAddress},
        {"error", device.error},
        {"errorText", device.error != 0 ? json(cvError_GetErrorText(device.error)) : json(nullptr)},
    };
    if (spec.type == linkTypeTCPIP || spec.type == linkTypeSkylanClient) {
        const auto* octets = reinterpret_cast<const uint8_t*>(&spec.ipAddress);
        char text[32];
        snprintf(text, sizeof text, "%u.%u.%u.%u:%u", octets[0], octets[1], octets[2], octets[3],
                 spec.ipPort);
        row["address"] = text;
    }
    return row;
}

void JsonReport::Ran(const char* command) { commands.emplace_back(command); }

void JsonReport::Devices(const std::vector<DeviceInfo>& devices, linkType searched) {
    json rows = json::array();
    for (const DeviceInfo& device : devices) rows.push_back(DeviceJson(device));
    body["devices"] = rows;
    // A searched type of 0 is written as "unknown" without asking LinkName.
    body["searched"] = searched == 0 ? "unknown" : LinkName(searched);
}

void JsonReport::Builds(const char* source, uint32_t serial, const BuildList& builds) {
    json list = json::array();
    // The list keeps the order SortBuildsByVersion returns, each entry pairing a build number with
    // its version text.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        list.push_back({{"build", build}, {"version", version}});
    body["builds"] = {{"serial", SerialText(serial)}, {"source", source}, {"list", list}};
}

void JsonReport::Fingerprint(const ::Fingerprint& words, Updater::RecoveryChip chip) {
    // Chips other than these two give "chip": null, while the four words are always written as hex
    // text.
    const char* kind = chip == Updater::RECOVERY_CHIP_IMX   ? "imx"
                       : chip == Updater::RECOVERY_CHIP_LPC ? "lpc"
                                                            : nullptr;
    body["fingerprint"] = {
        {"words",
         {word_text(words.word0), word_text(words.word1), word_text(words.word2), word_text(words.word3)}},
        {"chip", kind != nullptr ? json(kind) : json(nullptr)},
    };
}

void JsonReport::Download(uint32_t serial, unsigned build, const std::string& path) {
    body["download"] = {{"serial", SerialText(serial)}, {"build", build}, {"path", path}};
}

void JsonReport::Update(const UpdateOutcome& outcome) { body["update"] = UpdateJson(outcome); }

// Writes the same "devices" member as Devices(), so whichever runs last is what the document
// carries.
void JsonReport::DeviceUpdates(const std::vector<json>& devices) { body["devices"] = devices; }

// A build number of 0 and an empty link, address or version text each become null; seconds,
// verified and succeeded are written as they are.
json JsonReport::UpdateJson(const UpdateOutcome& outcome) {
    return {
        {"serial", SerialText(outcome.serial)},
        {"link", text_or_null(outcome.link)},
        {"address", text_or_null(outcome.address)},
        {"buildBefore", outcome.buildBefore != 0 ? json(outcome.buildBefore) : json(nullptr)},
        {"versionBefore", text_or_null(outcome.versionBefore)},
        {"buildSent", outcome.buildSent != 0 ? json(outcome.buildSent) : json(nullptr)},
        {"buildAfter", outcome.buildAfter != 0 ? json(outcome.buildAfter) : json(nullptr)},
        {"versionAfter", text_or_null(outcome.versionAfter)},
        {"seconds", outcome.seconds},
        {"verified", outcome.verified},
        {"succeeded", outcome.succeeded},
    };
}

void JsonReport::Recovery(uint32_t serial, bool recovered) {
    // A serial of 0 gives "serial": null, while "succeeded" is always written.
    body["recovery"] = {{"serial", serial != 0 ? json(SerialText(serial)) : json(nullptr)},
                        {"succeeded", recovered}};
}

void JsonReport::Token(uint32_t serial, const std::string& token) {
    body["token"] = {{"serial", SerialText(serial)}, {"token", text_or_null(token)}};
}

void JsonReport::Interrupted(const std::string& message, const std::string& cause) {
    // Only the last interruption is kept, and in Document() it takes precedence over every shown
    // error for the "error" member.
    interrupted = true;
    interruption = {message, cause};
}

json JsonReport::Document(int status, const ErrorCountingDisplay& display) const {
    json document = {
        {"program", "Updater"}, {"version", UPDATER_VERSION_TEXT}, {"commands", commands}, {"status", status},
        {"ok", status == 0},
    };
    // update() adds body's members after the fixed ones and replaces any fixed member of the same
    // name. "errors", "warnings" and "error" are set afterwards, so they come only from the
    // display and the interruption.
    document.update(body);
    json errors = json::array();
    for (const ShownError& error : display.Errors()) errors.push_back(error_json(error));
    document["errors"] = errors;
    document["warnings"] = display.Warnings();
    if (interrupted) {
        document["error"] = error_json(interruption);
    } else if (status != 0) {
        document["error"] = display.Errors().empty() ? json({{"message", "failed"}, {"cause", nullptr}})
                                                     : error_json(display.Errors().front());
    } else {
        document["error"] = nullptr;
    }
    return document;
}
