// Module and Link objects against the device simulator over TCP: connecting,
// module address adoption, the 0x49 queries and echo, routing through a
// router's link, store slots, factory data and the packet log.
// ctest-labels: threaded
#include "support/device_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/link/cvLink.h"
#include "device/Entity.h"
#include "device/Link.h"
#include "device/Module.h"
#include "support/link_peer.h"
#include "tests/support/device_sim_process.h"

using namespace Tessaro::Corvel;
using devicetest::connectTcp;
using Bytes = std::vector<uint8_t>;

namespace {

// Each test starts its own simulator process and connects a Module at address 2 to it over TCP.
class SimModule : public ::testing::Test {
  protected:
    void start(std::vector<std::string> arguments = {}) {
        // The serial, model and build given here are the values the queries below expect.
        std::vector<std::string> all = {"--serial", "40F5849A", "--model", "17", "--build", "1234"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        sim_ = std::make_unique<DeviceSimProcess>(all);
        // Starting from a failure code means a connectTcp that never set rc fails the assertion.
        cvErr rc = cvErrUnknown;
        module_ = connectTcp(sim_->port(), 2, &rc);
        ASSERT_EQ(rc, cvErrNone);
        // The link belongs to module_ and is only used while module_ is alive.
        link_ = module_->getLink();
    }

    // Members are destroyed in reverse order, so module_ goes before sim_ and its connection
    // closes first.
    std::unique_ptr<DeviceSimProcess> sim_;
    std::unique_ptr<Module> module_;
    Link* link_ = nullptr;
};

TEST_F(SimModule, ConnectsFromSpecAndAnswersModuleQueries) {
    start();
    EXPECT_TRUE(module_->isConnected());
    EXPECT_EQ(module_->getStatus(), uint32_t(cvLinkStatusRunning));
    uint32_t build = 0;
    EXPECT_EQ(module_->getBuild(&build), cvErrNone);
    EXPECT_EQ(build, 1234u);
    EXPECT_EQ(module_->getBuild(nullptr), cvErrParam);

    // Only the last argument differs: 0x40 is accepted, 0x01 and 0xC0 are refused as parameter
    // errors.
    EXPECT_EQ(module_->hasUEI(3, 8, 0, 0x40), cvErrNone);
    EXPECT_EQ(module_->hasUEI(3, 8, 0, 0x01), cvErrParam);
    EXPECT_EQ(module_->hasUEI(3, 8, 0, 0xC0), cvErrParam);
    // Nine is a sentinel, so an untouched count would fail the check.
    uint8_t count = 9;
    EXPECT_EQ(module_->classQuantity(3, &count), cvErrNone);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(module_->subClassQuantity(3, 0, &count), cvErrNone);
    EXPECT_EQ(count, 1);

    const Bytes echo = {1, 2, 3, 0xFE, 0x17};
    EXPECT_EQ(module_->debug(echo.data(), uint8_t(echo.size())), cvErrNone);

    // Bound to module_ at index 0; serial and model come back as given to start.
    SystemClass system;
    system.init(module_.get(), 0);
    uint32_t serial = 0;
    uint8_t model = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), cvErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
    EXPECT_EQ(system.getModel(&model), cvErrNone);
    EXPECT_EQ(model, 17);

    // disconnect and reconnect make a fresh C-layer link from the stored specifier.
    EXPECT_EQ(module_->disconnect(), cvErrNone);
    EXPECT_FALSE(module_->isConnected());
    // Disconnected, the module reports the same status 8 as one never connected.
    EXPECT_EQ(module_->getStatus(), 8u);
    EXPECT_EQ(module_->getBuild(&build), cvErrConnection);
    EXPECT_EQ(module_->reconnect(), cvErrNone);
    // system is still bound to module_ and works over the new link without being set up again.
    EXPECT_EQ(system.getSerialNumber(&serial), cvErrNone);
}

TEST_F(SimModule, ArgumentAndStateRules) {
    start();
    // Never connected, so its link can neither send nor receive.
    Module fresh(2);
    // A zero second argument is refused as a parameter error.
    EXPECT_EQ(fresh.connect(linkTypeTCPIP, 0), cvErrParam);
    EXPECT_EQ(fresh.getStatus(), 8u);

    // A connected module refuses to connect again.
    EXPECT_EQ(module_->connectFromSpec(devicetest::tcpSpec(sim_->port())), cvErrBusy);
    EXPECT_EQ(module_->connectThroughLinkModule(&fresh), cvErrNone);  // already connected: nothing done
    // setConfig on a connected module is a mode error, while on the unconnected fresh module
    // further down it is allowed.
    EXPECT_EQ(module_->setConfig(devicetest::directConfig()), cvErrMode);

    uint8_t data[28] = {};
    struct Case {
        uint8_t address;
        uint8_t length;
        cvErr expected;
    } cases[] = {{2, 27, cvErrNone}, {2, 28, cvErrParam}, {3, 1, cvErrPacket}, {0, 1, cvErrPacket}};
    for (const Case& c : cases)
        EXPECT_EQ(link_->sendPacket(c.address, 0x17, c.length, data), c.expected)
            << int(c.address) << " " << int(c.length);
    EXPECT_EQ(fresh.getLink()->sendPacket(2, 0x17, 1, data), cvErrConnection);
    uint8_t length = 1;
    EXPECT_EQ(fresh.getLink()->receivePacket(2, data, &length, data), cvErrConnection);

    // Sharing is switched on by default: a USB device that is not there gets
    // no server, and a Skylan client needs sharing on.
    linkSpec usb{};
    usb.type = linkTypeUSB;
    usb.serialNumber = 0x40F5849A;
    EXPECT_EQ(fresh.connectFromSpec(usb), cvErrConnection);
    linkSpec client = devicetest::tcpSpec(sim_->port());
    client.type = linkTypeSkylanClient;
    // Its result is not checked; the client connect that follows is refused with
    // cvErrConfiguration.
    fresh.setConfig(devicetest::directConfig());
    EXPECT_EQ(fresh.connectFromSpec(client), cvErrConfiguration);
    linkSpec unknown{};
    // Nine is not one of the link types, so the connect is a mode error.
    unknown.type = 9;
    EXPECT_EQ(fresh.connectFromSpec(unknown), cvErrMode);
    // None of the refused connects left the module connected.
    EXPECT_FALSE(fresh.isConnected());
}

TEST_F(SimModule, AdoptsTheAddressTheDeviceReports) {
    // The simulator answers as module 6, and the module constructed for address 2 takes that
    // address over.
    start({"--module", "6"});
    EXPECT_EQ(module_->getModuleAddress(), 6);
    uint32_t build = 0;
    // Requests go to the adopted address and are still answered.
    EXPECT_EQ(module_->getBuild(&build), cvErrNone);

    // Without auto networking the constructed address stays.
    cvErr rc = cvErrUnknown;
    // The first module is released before the second connects to the same simulator.
    module_.reset();
    // The false argument turns auto networking off.
    auto fixed = connectTcp(sim_->port(), 2, &rc, false);
    ASSERT_EQ(rc, cvErrNone);
    EXPECT_EQ(fixed->getModuleAddress(), 2);
}

TEST(ModuleAutoNetworking, GivesUpWhenTheAddressQueryIsNeverAnswered) {
    // A TCP link runs without synchronising, so a device that never answers
    // AD 00 still gets a running link.
    linkpeer::LinkPeer peer(linkpeer::LinkPeer::Options{.address = 4, .answerSync = false, .echo = false});
    cvErr rc = cvErrNone;
    auto module = connectTcp(peer.port(), 2, &rc);
    // The unanswered address query shows as cvErrNotReady, and the module keeps address 2.
    EXPECT_EQ(rc, cvErrNotReady);
    EXPECT_EQ(module->getModuleAddress(), 2);
    // The C-layer link was made all the same.
    EXPECT_TRUE(module->isConnected());
}

TEST_F(SimModule, RoutedModuleSharesTheRouterLinkAndItsI2CBus) {
    // The argument makes the simulator route a module 4 with serial 0x12345678 and model 5, the
    // values checked below.
    start({"--routed", "4:12345678:5"});
    Module routed(4);
    // The routed module sends through module_'s link rather than opening one of its own.
    ASSERT_EQ(routed.connectThroughLinkModule(module_.get()), cvErrNone);
    EXPECT_EQ(routed.getModuleAddress(), 4);
    SystemClass system;
    system.init(&routed, 0);
    uint32_t serial = 0;
    uint8_t model = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), cvErrNone);
    EXPECT_EQ(serial, 0x12345678u);
    EXPECT_EQ(system.getModel(&model), cvErrNone);
    EXPECT_EQ(model, 5);

    I2CClass i2c;
    // The I2C bus is reached through the router module at index 0; a write to address 4 reads back
    // the same bytes.
    i2c.init(module_.get(), 0);
    const Bytes written = {0xA5, 0x01, 0x02};
    EXPECT_EQ(i2c.write(4, uint8_t(written.size()), written.data()), cvErrNone);
    Bytes back(written.size());
    EXPECT_EQ(i2c.read(4, uint8_t(back.size()), back.data()), cvErrNone);
    EXPECT_EQ(back, written);
    // Nobody at 0x10: the device's status byte carries the error.
    EXPECT_EQ(i2c.write(0x10, 1, written.data()), cvErrIO);
    EXPECT_EQ(i2c.setPullup(true), cvErrNone);

    // Letting the routed module go leaves the router's link up.
    routed.disconnect();
    EXPECT_TRUE(module_->isConnected());
    uint32_t build = 0;
    EXPECT_EQ(module_->getBuild(&build), cvErrNone);
}

TEST_F(SimModule, StoreSlotsLoadAndUnload) {
    start();
    Bytes data(60);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    uint16_t capacity = 0, size = 0;
    // Slot 1 of the module at address 2 reports 1024 bytes of room and, after loading 60 bytes, a
    // size of 60.
    EXPECT_EQ(link_->storeSlotCapacity(2, 0, 1, &capacity), cvErrNone);
    EXPECT_EQ(capacity, 1024);
    ASSERT_EQ(link_->loadStoreSlot(2, 0, 1, data.data(), data.size()), cvErrNone);
    EXPECT_EQ(link_->storeSlotSize(2, 0, 1, &size), cvErrNone);
    EXPECT_EQ(size, data.size());

    Bytes back(100);
    size_t count = 0;
    // A 100-byte buffer takes all 60 bytes, and count says how many came.
    ASSERT_EQ(link_->unloadStoreSlot(2, 0, 1, back.data(), back.size(), &count), cvErrNone);
    back.resize(count);
    EXPECT_EQ(back, data);

    // A buffer smaller than the slot gets what fits and says so.
    Bytes small(10);
    EXPECT_EQ(link_->unloadStoreSlot(2, 0, 1, small.data(), small.size(), &count), cvErrOverrun);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(small, Bytes(data.begin(), data.begin() + 10));

    // A slot the device does not have: its error code, and nothing opened.
    EXPECT_NE(link_->storeSlotCapacity(2, 7, 99, &capacity), cvErrNone);
    // The refused open comes back as cvErrMedia.
    EXPECT_EQ(link_->loadStoreSlot(2, 7, 99, data.data(), data.size()), cvErrMedia);
}

TEST_F(SimModule, FactoryDataGetAndSet) {
    start();
    char buffer[256] = {};
    size_t count = 0;
    ASSERT_EQ(link_->getFactoryData(2, 0, reinterpret_cast<uint8_t*>(buffer), sizeof buffer, &count),
              cvErrNone);
    // rfind with position 0 is a prefix test: store 0 begins with the serial and model given to
    // start.
    EXPECT_EQ(std::string(buffer, count).rfind("SN=40F5849A MODEL=17", 0), 0u) << std::string(buffer, count);

    Bytes data(60);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x30 + i);
    ASSERT_EQ(link_->setFactoryData(2, 1, data.data(), data.size()), cvErrNone);
    Bytes back(128);
    ASSERT_EQ(link_->getFactoryData(2, 1, back.data(), back.size(), &count), cvErrNone);
    back.resize(count);
    // Only bytes up to the written length are compared, so extra bytes after the 60 in the reply
    // do not fail the check.
    EXPECT_EQ(Bytes(back.begin(), back.begin() + std::min(back.size(), data.size())), data);

    // The buffer must keep a byte free.
    Bytes tight(data.size());
    EXPECT_EQ(link_->getFactoryData(2, 1, tight.data(), tight.size(), &count), cvErrOverrun);
}

TEST_F(SimModule, PacketLogRecordsTheExchangeInAFile) {
    start();
    const std::string path = ::testing::TempDir() + "/objlayer_packet_log.txt";
    // Removed first so a log left from an earlier run cannot satisfy the checks.
    std::filesystem::remove(path);
    Module unconnected(2);
    // A module without a link cannot log.
    EXPECT_EQ(unconnected.enablePacketLog(path.c_str()), cvErrConfiguration);

    ASSERT_EQ(module_->enablePacketLog(path.c_str()), cvErrNone);
    uint32_t build = 0;
    ASSERT_EQ(module_->getBuild(&build), cvErrNone);
    std::string text;
    // The file is reread until it shows the query, a reply marker and 0x4 0xD2, which is the build
    // 1234 in hex.
    EXPECT_TRUE(devicetest::eventually([&] {
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
        return text.find("0x49 0xFF ") != std::string::npos && text.find("< ") != std::string::npos &&
               text.find("0x4 0xD2 ") != std::string::npos;
    })) << text;
    // The log opens with its START line.
    EXPECT_EQ(text.rfind("6 < START", 0), 0u) << text;
    EXPECT_NE(text.find("> "), std::string::npos) << text;
    EXPECT_EQ(module_->disablePacketLog(), cvErrNone);
}

}  // namespace
