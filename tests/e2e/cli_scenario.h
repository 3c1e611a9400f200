// What the end-to-end tests of the tool's output share: an update server offering builds 1234 and
// 1300 of device 40F5849A, a local store, and a simulated 40F5849A reached over TCP with --host.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/app_process.h"
#include "tests/support/device_sim_process.h"
#include "tests/support/store_fixtures.h"
#include "tests/support/update_server_process.h"

namespace cli_scenario {

inline constexpr const char* kDevice = "40F5849A";

// A loader block and one firmware block of `firmwareBytes` deterministic bytes, for the simulated
// device's model (17, Ginkgo).
inline std::string ImageDescription(const std::string& build, const std::string& version,
                                    unsigned firmwareBytes = 4000) {
    return "loader address=0x20000000 size=300 pattern=7\n"
           "firmware address=0x00010000 size=" +
           std::to_string(firmwareBytes) +
           " pattern=8\n"
           "version build=" +
           build + " text=" + version + " serial=" + kDevice + " model=Ginkgo\n";
}

class Scenario {
  public:
    explicit Scenario(bool withServer = true) {
        if (!withServer) return;
        UpdateServerRepository repo(dir / "repo");
        repo.addDevice(0x40F5849A,
                       {"1300", "fw-2.16.0", "aaa.bbb.ccc", {{"1234", "2.15.3"}, {"1300", "2.16.0"}}});
        std::filesystem::create_directories(dir / "repo/images");
        store_test::MakeBirdImage(ImageDescription("1234", "2.15.3"), dir / "repo/images/1234.bird");
        store_test::MakeBirdImage(ImageDescription("1300", "2.16.0"), dir / "repo/images/1300.bird");
        server = std::make_unique<UpdateServerProcess>(dir / "repo");
    }

    std::string url() const { return server ? server->url() : "http://127.0.0.1:1/cgi/u"; }

    ProcessResult updater(std::vector<std::string> args, int timeoutSeconds = 120) const {
        args.insert(args.begin(), {"-u", url(), "-i", dir / "home"});
        return RunProcess(std::string(UPDATER_BIN_DIR) + "/updater", args, timeoutSeconds);
    }

    // The simulated 40F5849A (build 1234, 2.15.0) that reports build 1300 after an update.
    void startDevice(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--serial",        kDevice, "--build",           "1234",
                                         "--new-build",     "1300",  "--new-version",     "2.16.0",
                                         "--load-delay-ms", "100",   "--reboot-delay-ms", "100"};
        args.insert(args.end(), extra.begin(), extra.end());
        device = std::make_unique<DeviceSimProcess>(args);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(device->port()); }

    // An image outside the store, for -f.
    std::string imageFile(unsigned firmwareBytes = 4000) const {
        std::string path = dir / ("image-" + std::to_string(firmwareBytes) + ".bird");
        store_test::MakeBirdImage(ImageDescription("1300", "2.16.0", firmwareBytes), path);
        return path;
    }

    store_test::ScratchDir dir;
    std::unique_ptr<UpdateServerProcess> server;
    std::unique_ptr<DeviceSimProcess> device;
};

}  // namespace cli_scenario
