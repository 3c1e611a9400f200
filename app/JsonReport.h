// The --json document: the typed results of the commands that ran, turned into one JSON object that
// main prints on standard output at the end of the run. Its schema is in docs/usage.md; members are
// only ever added, never renamed.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/ErrorCountingDisplay.h"
#include "updater/Updater.h"

class JsonReport {
  public:
    // Names the command in "commands", in the order the commands ran.
    void Ran(const char* command);
    void Devices(const std::vector<DeviceInfo>& devices, linkType searched);
    void Builds(const char* source, uint32_t serial, const BuildList& builds);
    void Fingerprint(const ::Fingerprint& words, Updater::RecoveryChip chip);
    void Download(uint32_t serial, unsigned build, const std::string& path);
    void Update(const UpdateOutcome& outcome);
    void Recovery(uint32_t serial, bool recovered);
    void Token(uint32_t serial, const std::string& token);
    void Interrupted(const std::string& message, const std::string& cause);

    // The whole document for exit status `status`, with the error lines the display showed.
    nlohmann::json Document(int status, const ErrorCountingDisplay& display) const;

    static std::string SerialText(uint32_t serial);
    static nlohmann::json DeviceJson(const DeviceInfo& device);
    static const char* LinkName(linkType type);
    // The members of "update" for one outcome.
    static nlohmann::json UpdateJson(const UpdateOutcome& outcome);

  private:
    nlohmann::json body = nlohmann::json::object();
    std::vector<std::string> commands;
    bool interrupted = false;
    ShownError interruption;
};
