// A firmware repository on disk, as the update server reads it (layout in docs/update-server.md):
//
//   <root>/devices/<SERIAL>/device.txt   build=, fw=, token= lines (key=value, '#' comments)
//   <root>/devices/<SERIAL>/builds.txt   one "build;version" line per offered build
//   <root>/images/<build>.bird           the image of each build
//   <root>/recovery.txt                  "<w0> <w1> <w2> <w3> <serial> <build>" lines, hexadecimal words
//
// Serial numbers are eight upper-case hexadecimal digits. A serial number with no directory is answered
// from the default device FCFCBAFB; an unknown fingerprint is answered with the default device and its
// current build (the default recovery image). Files are read on every request, so a person can edit the
// repository while the server runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class FirmwareRepository {
  public:
    static constexpr uint32_t DEFAULT_SERIAL = 0xFCFCBAFB;

    struct Device {
        uint32_t serial = 0;  // the directory answered from (DEFAULT_SERIAL for an unknown device)
        std::string build;
        std::string fw;
        std::string token;
        std::vector<std::pair<std::string, std::string>> builds;  // (build, version), file order
    };

    struct Recovery {
        uint32_t serial;
        std::string build;
    };

    explicit FirmwareRepository(std::string root);

    // The device's records, the default device's for an unknown serial number; nothing when neither exists.
    std::optional<Device> device(uint32_t serial) const;
    // The image file of a build (decimal digits only); nothing when there is none.
    std::optional<std::string> image(const std::string& build) const;
    std::optional<Recovery> recovery(const std::array<uint32_t, 4>& fingerprint) const;

    static std::string serialText(uint32_t serial);

  private:
    std::optional<Device> readDevice(uint32_t serial) const;
    std::string root_;
};
