// Devices that share an address: two simulated devices on 127.0.0.1, told apart only by their
// ports (as behind port forwarding). Updating one through --host ADDRESS:PORT must reach that one
// alone; the other keeps its firmware and stays reachable.
// ctest-labels: slow
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/cli_scenario.h"

namespace {

using cli_scenario::kDevice;
using nlohmann::json;

std::string HostOf(const DeviceSimProcess& device) { return "127.0.0.1:" + std::to_string(device.port()); }

// The one device --json -D finds at host, or an empty object.
json Discovered(const cli_scenario::Scenario& scenario, const std::string& host) {
    ProcessResult run = scenario.updater({"--json", "-D", "--host", host});
    EXPECT_EQ(run.status, 0) << run.err;
    try {
        json document = json::parse(run.out);
        const json& devices = document["devices"];
        EXPECT_EQ(devices.size(), 1u) << document.dump(2);
        if (devices.size() == 1) return devices[0];
    } catch (const json::exception& e) {
        ADD_FAILURE() << "no JSON document: " << e.what() << "\n" << run.out;
    }
    return json::object();
}

// Both carry the same serial number, so nothing but the port says which device is meant.
TEST(StandaloneLinks, TwoDevicesOnOneAddressWithDifferentPorts) {
    cli_scenario::Scenario scenario;
    scenario.startDevice();
    DeviceSimProcess& first = *scenario.device;
    auto second = std::make_unique<DeviceSimProcess>(std::vector<std::string>{
        "--serial", kDevice, "--build", "1234", "--new-build", "1300", "--new-version", "2.16.0",
        "--load-delay-ms", "100", "--reboot-delay-ms", "100"});
    ASSERT_NE(first.port(), second->port());

    ProcessResult update =
        scenario.updater({"-U", "-d", kDevice, "--host", HostOf(*second), "-f", scenario.imageFile()});
    ASSERT_EQ(update.status, 0) << update.err;

    EXPECT_GT(second->counters()["write"], 0u);
    EXPECT_EQ(second->counters()["reboot"], 1u);
    EXPECT_EQ(first.counters()["write"], 0u);
    EXPECT_EQ(first.counters()["reboot"], 0u);

    // Both still answer at their own ports; only the updated one runs the new build.
    json updated = Discovered(scenario, HostOf(*second));
    json untouched = Discovered(scenario, HostOf(first));
    EXPECT_EQ(updated.value("build", 0), 1300) << updated.dump(2);
    EXPECT_EQ(untouched.value("build", 0), 1234) << untouched.dump(2);
    EXPECT_EQ(untouched.value("address", ""), HostOf(first));
}

}  // namespace
