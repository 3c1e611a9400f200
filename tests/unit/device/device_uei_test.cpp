// UEI exchange through the entities: the packet encoding of every value type
// on the wire, reply decoding and filtering against a scripted device, and
// every system option and error reply against the device simulator.
// ctest-labels: threaded
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/Entity.h"
#include "device/Link.h"
#include "device/Module.h"
#include "support/device_module.h"
#include "support/link_peer.h"
#include "support/scripted_module.h"
#include "tests/support/device_sim_process.h"

using namespace Tessaro::Corvel;
using Bytes = std::vector<uint8_t>;

namespace {

// A module at address 4 on a scripted device that answers only what a test
// sends it.
class ScriptedDevice : public devicetest::ScriptedModule {
  protected:
    // Packets the host sent after the first `from`, as address, length, data.
    std::vector<Bytes> sentSince(size_t from) {
        // `from` is clamped to the number of packets, so a stale index yields an empty list rather
        // than an out-of-range iterator.
        auto all = peer_->packets();
        return std::vector<Bytes>(all.begin() + std::min(from, all.size()), all.end());
    }
};

// Builds a UEI for module 4 with command 3, option 0x82 and specifier 0x20, and fills only the
// union member that matches the type. Any other type leaves the value unset.
uei makeUEI(int32_t type, uint32_t value = 0) {
    uei u;
    u.module = 4;
    u.command = 3;
    u.option = 0x82;
    u.specifier = 0x20;
    u.type = type;
    if (type == ueiTypeByte) u.value.byteVal = uint8_t(value);
    if (type == ueiTypeShort) u.value.shortVal = uint16_t(value);
    if (type == ueiTypeInt) u.value.intVal = value;
    return u;
}

// The expected wire form is address, length, then 3, option, specifier, an optional subindex and
// the value big-endian. The length is 3 plus 1 for a subindex plus the value width, for example 4
// + 4 = 8 for an int with subindex.
TEST_F(ScriptedDevice, EncodesEveryValueTypeWithAndWithoutSubindex) {
    struct Case {
        int32_t type;
        uint32_t value;
        // -1 selects the sendUEI overload without a subindex.
        int subindex;  // -1: none
        Bytes wire;
    } cases[] = {
        {ueiTypeNone, 0, -1, {4, 3, 3, 0x82, 0x20}},
        {ueiTypeByte, 0x11, -1, {4, 4, 3, 0x82, 0x20, 0x11}},
        {ueiTypeShort, 0x1234, -1, {4, 5, 3, 0x82, 0x20, 0x12, 0x34}},
        {ueiTypeInt, 0x01020304, -1, {4, 7, 3, 0x82, 0x20, 1, 2, 3, 4}},
        {ueiTypeNone, 0, 7, {4, 4, 3, 0x82, 0x20, 7}},
        {ueiTypeByte, 0x11, 7, {4, 5, 3, 0x82, 0x20, 7, 0x11}},
        {ueiTypeShort, 0x1234, 7, {4, 6, 3, 0x82, 0x20, 7, 0x12, 0x34}},
        {ueiTypeInt, 0xA1B2C3D4, 7, {4, 8, 3, 0x82, 0x20, 7, 0xA1, 0xB2, 0xC3, 0xD4}},
    };
    for (const Case& c : cases) {
        const size_t before = peer_->packets().size();
        const uei u = makeUEI(c.type, c.value);
        ASSERT_EQ(c.subindex < 0 ? link_->sendUEI(u) : link_->sendUEI(u, uint8_t(c.subindex)), cvErrNone);
        // Exactly one new packet per case, compared whole against the expected bytes.
        ASSERT_TRUE(peer_->waitForPacketCount(before + 1, 2000));
        EXPECT_EQ(sentSince(before).at(0), c.wire) << "type " << c.type << " subindex " << c.subindex;
    }

    // Requests that must be refused before anything reaches the device.
    struct Refused {
        uei value;
        bool withSubindex;
        cvErr expected;
    };
    uei bytes = makeUEI(ueiTypeBytes);
    uei tooLong = bytes;
    // One byte over kUEIMaxBytes, with no data pointer, must fail on size.
    tooLong.length = kUEIMaxBytes + 1;
    tooLong.value.bytes = nullptr;
    uei oddModule = makeUEI(ueiTypeByte, 1);
    oddModule.module = 3;
    const Refused refused[] = {{bytes, true, cvErrParam},
                               {makeUEI(3), false, cvErrParam},
                               {tooLong, false, cvErrSize},
                               {oddModule, false, cvErrPacket}};
    const size_t before = peer_->packets().size();
    for (const Refused& r : refused)
        EXPECT_EQ(r.withSubindex ? link_->sendUEI(r.value, 1) : link_->sendUEI(r.value), r.expected);
    // No refused request put a packet on the wire.
    EXPECT_EQ(peer_->packets().size(), before);
}

// Fifty bytes split into 24, 24 and 2 value bytes. Each packet's length byte is the value count
// plus 4 (three header bytes and one trailer).
TEST_F(ScriptedDevice, BytesValuesTravelInSequencedPackets) {
    Bytes data(50);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
    uei u = makeUEI(ueiTypeBytes);
    u.value.bytes = data.data();
    u.length = data.size();
    size_t before = peer_->packets().size();
    ASSERT_EQ(link_->sendUEI(u), cvErrNone);
    ASSERT_TRUE(peer_->waitForPacketCount(before + 3, 2000));
    auto sent = sentSince(before);
    ASSERT_EQ(sent.size(), 3u);
    const size_t values[] = {24, 24, 2};
    // Trailers count the packet position in their low bits and set 0x80 on all packets but the
    // last: 0x80, 0x81, then 0x02.
    const uint8_t trailers[] = {0x80, 0x81, 0x02};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const Bytes& p = sent[i];
        // 2 bytes of address and length, 3 header bytes, the values, then the trailer.
        ASSERT_EQ(p.size(), 2 + 3 + values[i] + 1);
        EXPECT_EQ(p[1], values[i] + 4);
        EXPECT_EQ(Bytes(p.begin() + 2, p.begin() + 5), (Bytes{3, 0x82, 0x20}));
        EXPECT_EQ(Bytes(p.begin() + 5, p.end() - 1), Bytes(data.begin() + at, data.begin() + at + values[i]));
        EXPECT_EQ(p.back(), trailers[i]);
        at += values[i];
    }

    // An empty value is one header-only packet with trailer 0.
    u.length = 0;
    before = peer_->packets().size();
    ASSERT_EQ(link_->sendUEI(u), cvErrNone);
    ASSERT_TRUE(peer_->waitForPacketCount(before + 1, 2000));
    // A zero-length byte value still sends its header, with trailer 0 as a single last packet.
    EXPECT_EQ(sentSince(before).at(0), (Bytes{4, 4, 3, 0x82, 0x20, 0}));

    // Reading: packets are taken in sequence order, whatever order they came in.
    Bytes second = {4, 6, 3, 0x20, 0, 0xEE, 0xFF, 0x01};
    // 28 data bytes: a 3-byte header (3, 0x20, 0), 24 values and trailer 0x80. `second` ends with
    // 0x01, the last packet in position 1.
    Bytes first = {4, 28, 3, 0x20, 0};
    for (int i = 0; i < 24; ++i) first.push_back(uint8_t(i));
    first.push_back(0x80);
    // The later packet is sent first, so getUEIBytes must order the packets by trailer. The result
    // is 24 + 2 = 26 bytes.
    peer_->send(second);
    peer_->send(first);
    uint8_t buffer[64];
    size_t length = 0;
    ASSERT_EQ(system_.getUEIBytes(0x20, buffer, sizeof buffer, &length), cvErrNone);
    ASSERT_EQ(length, 26u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[23], 23);
    EXPECT_EQ(buffer[24], 0xEE);
    EXPECT_EQ(buffer[25], 0xFF);

    // More than the buffer holds ends the transfer as a memory error.
    peer_->send(first);
    // The 24-byte first packet does not fit into 10 bytes of buffer.
    EXPECT_EQ(system_.getUEIBytes(0x20, buffer, 10, &length), cvErrMemory);
    // A null buffer or zero capacity is rejected with cvErrParam.
    EXPECT_EQ(system_.getUEIBytes(0x20, nullptr, 10, &length), cvErrParam);
    EXPECT_EQ(system_.getUEIBytes(0x20, buffer, 0, &length), cvErrParam);
}

TEST_F(ScriptedDevice, RepliesAreMatchedByModuleOptionAndIndex) {
    // Each case queues its replies, then asks; replies for another index or
    // module stay unread.
    struct Case {
        const char* what;
        std::vector<Bytes> replies;
        std::function<cvErr(SystemClass&, uint32_t*)> ask;
        cvErr expected;
        uint32_t value;
    };
    // Adapts getUEI8 to the table's signature by widening the byte into the shared uint32 output.
    auto get8 = [](uint8_t option) {
        return [option](SystemClass& s, uint32_t* out) {
            uint8_t v = 0;
            const cvErr rc = s.getUEI8(option, &v);
            *out = v;
            return rc;
        };
    };
    // Each case uses its own option, so a reply left unread by one case cannot answer a later one.
    const Case cases[] = {
        {"uint8", {{4, 4, 3, 0x08, 0, 0x11}}, get8(0x08), cvErrNone, 0x11},
        {"uint16",
         {{4, 5, 3, 0x09, 0, 0x12, 0x34}},
         [](SystemClass& s, uint32_t* out) {
             uint16_t v = 0;
             const cvErr rc = s.getUEI16(0x09, &v);
             *out = v;
             return rc;
         },
         cvErrNone,
         0x1234},
        {"uint32",
         {{4, 7, 3, 0x0A, 0, 1, 2, 3, 4}},
         [](SystemClass& s, uint32_t* out) { return s.getUEI32(0x0A, out); },
         cvErrNone,
         0x01020304},
        {"error reply", {{4, 4, 3, 0x0B, 0x80, 0x1D}}, get8(0x0B), cvErrInvalidOption, 0},
        {"error reply without its code", {{4, 3, 3, 0x0B, 0x80}}, get8(0x0B), cvErrUnknown, 0},
        {"other index first",
         {{4, 4, 3, 0x0C, 1, 0x55}, {4, 4, 3, 0x0C, 0, 0x66}},
         get8(0x0C),
         cvErrNone,
         0x66},
        {"other module first",
         {{6, 4, 3, 0x0D, 0, 0x55}, {4, 4, 3, 0x0D, 0, 0x77}},
         get8(0x0D),
         cvErrNone,
         0x77},
        {"get-request echo is no reply",
         {{4, 4, 3, 0x4E, 0x20, 0x55}, {4, 4, 3, 0x0E, 0, 0x78}},
         get8(0x0E),
         cvErrNone,
         0x78},
        {"length of no type",
         {{4, 6, 3, 0x0F, 0, 1, 2, 3}},
         [](SystemClass& s, uint32_t* out) { return s.getUEI32(0x0F, out); },
         cvErrSize,
         0},
        {"set reply",
         {{4, 3, 3, 0xC2, 0}},
         [](SystemClass& s, uint32_t*) { return s.setUEI8(2, 4); },
         cvErrNone,
         0},
        {"set error",
         {{4, 4, 3, 0xD0, 0x80, 0x0C}},
         [](SystemClass& s, uint32_t*) { return s.setUEI8(0x10, 1); },
         cvErrPermission,
         0},
        {"nothing", {}, get8(0x11), cvErrTimeout, 0},
    };
    for (const Case& c : cases) {
        // The scripted device answers nothing by itself, so each case's replies are queued before
        // asking.
        for (const Bytes& reply : c.replies) peer_->send(reply);
        uint32_t value = 0;
        // The table expects an 0x80 index byte followed by a code to map to a specific error; the
        // same reply without the code gives cvErrUnknown.
        EXPECT_EQ(c.ask(system_, &value), c.expected) << c.what;
        if (c.expected == cvErrNone) {
            EXPECT_EQ(value, c.value) << c.what;
        }
    }

    // The set request that went with "set reply" carried option | 0x80 and the index | 0x20.
    bool seen = false;
    // Scans every packet sent so far, because the set request went out several cases earlier.
    for (const Bytes& p : peer_->packets()) seen = seen || p == Bytes{4, 4, 3, 0x82, 0x20, 4};
    EXPECT_TRUE(seen);

    // awaitUEI32Val takes an unsolicited get-form value and sends nothing.
    const size_t before = peer_->packets().size();
    // Value bytes 0, 0, 1, 0 read big-endian give 0x100.
    peer_->send({4, 7, 3, 0x12, 0, 0, 0, 1, 0});
    uint32_t value = 0;
    // A timeout of 0 is passed, and the reply is already queued.
    EXPECT_EQ(system_.awaitUEI32Val(0x12, &value, 0), cvErrNone);
    EXPECT_EQ(value, 0x100u);
    EXPECT_EQ(system_.awaitUEI32Val(0x12, nullptr, 0), cvErrParam);

    // A null output and an entity without a module are refused before anything is sent.
    EXPECT_EQ(system_.getUEI32(7, nullptr), cvErrParam);
    // Without init the entity has no module, so its calls fail with cvErrResource.
    SystemClass detached;
    uint8_t model = 0;
    EXPECT_EQ(detached.getModel(&model), cvErrResource);
    EXPECT_EQ(detached.callUEI(10), cvErrResource);
    // None of the refused calls above, nor awaitUEI32Val, sent a packet.
    EXPECT_EQ(peer_->packets().size(), before);

    // drainUEI drops waiting replies of that option.
    peer_->send({4, 4, 3, 0x13, 0, 1});
    peer_->send({4, 4, 3, 0x13, 0, 2});
    // The two replies may still be in transit when drainUEI first runs, so the drain-then-get step
    // repeats for up to 6000 ms until a get times out.
    ASSERT_TRUE(devicetest::eventually(
        [&] {
            system_.drainUEI(0x13);
            uint8_t v = 0;
            // Nothing left: the get times out once both are gone.
            return system_.getUEI8(0x13, &v) == cvErrTimeout;
        },
        6000));
}

TEST_F(ScriptedDevice, I2CTransferLimitsAndRequestLayout) {
    I2CClass i2c;
    // I2C entity at index 1 on the same scripted module.
    i2c.init(module_.get(), 1);
    uint8_t speed = 9;
    EXPECT_EQ(i2c.setSpeed(2), cvErrNone);
    EXPECT_EQ(i2c.setSpeed(4), cvErrParam);
    // No reply was queued for setSpeed or getSpeed, yet getSpeed returns the speed last accepted
    // (2). The rejected 4 left it unchanged.
    EXPECT_EQ(i2c.getSpeed(&speed), cvErrNone);
    EXPECT_EQ(speed, 2);

    Bytes data(24, 0x5A);
    const size_t before = peer_->packets().size();
    // 24 bytes is over the limit for both directions, and nothing is sent.
    EXPECT_EQ(i2c.write(0x20, 24, data.data()), cvErrSize);
    EXPECT_EQ(i2c.read(0x20, 24, data.data()), cvErrSize);
    EXPECT_EQ(peer_->packets().size(), before);

    // The write's reply is queued first: class 8, index 1, address 0x20 and a zero status.
    peer_->send({4, 5, 8, 1, 0x20, 0, 0});
    EXPECT_EQ(i2c.write(0x20, 23, data.data()), cvErrNone);
    ASSERT_TRUE(peer_->waitForPacketCount(before + 1, 2000));
    const Bytes request = sentSince(before).at(0);
    // 28 data bytes: 8, 1, the address, the count 23 and 2, followed by the 23 payload bytes.
    ASSERT_EQ(request.size(), 30u);
    EXPECT_EQ(request[1], 28);
    EXPECT_EQ(Bytes(request.begin() + 2, request.begin() + 7), (Bytes{8, 1, 0x20, 23, 2}));

    struct Reply {
        const char* what;
        Bytes reply;
        cvErr expected;
    } replies[] = {
        {"status error", {4, 5, 8, 1, 0x20, 0, 0x86}, cvErrIO},
        {"too short", {4, 4, 8, 1, 0x20, 0}, cvErrPacket},
    };
    // A nonzero status byte gives cvErrIO, and a reply missing its status gives cvErrPacket.
    for (const Reply& r : replies) {
        peer_->send(r.reply);
        EXPECT_EQ(i2c.write(0x20, 1, data.data()), r.expected) << r.what;
    }

    // A read copies the count the device gives, never more than asked or sent.
    uint8_t back[4] = {};
    // The read reply carries 0x21, the count 3, a zero status, then the three data bytes.
    peer_->send({4, 8, 8, 1, 0x21, 3, 0, 7, 8, 9});
    EXPECT_EQ(i2c.read(0x20, 3, back), cvErrNone);
    EXPECT_EQ(Bytes(back, back + 3), (Bytes{7, 8, 9}));
    // This reply claims 3 bytes but carries only 1, so the read fails on size.
    peer_->send({4, 6, 8, 1, 0x21, 3, 0, 7});
    EXPECT_EQ(i2c.read(0x20, 3, back), cvErrSize);
}

// Converts a byte count into whole elements: 12 bytes of 4 become 3. A remainder, or an element
// size of 0 with a nonzero count, gives cvErrMemory and leaves the count unchanged, while 0 bytes
// of size 0 give 0 elements.
TEST(UEIBytesCheck, ConvertsWholeElementsOnly) {
    struct Case {
        size_t count;
        size_t size;
        cvErr expected;
        size_t after;
    } cases[] = {
        {12, 4, cvErrNone, 3}, {10, 4, cvErrMemory, 10}, {0, 0, cvErrNone, 0}, {5, 0, cvErrMemory, 5}};
    for (const Case& c : cases) {
        size_t count = c.count;
        EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, c.size), c.expected) << c.count << "/" << c.size;
        EXPECT_EQ(count, c.after);
    }
    EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), cvErrParam);
}

// ---- Against the simulator ----------------------------------------------------------------

class SimSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        // The simulator starts with a known serial, model, build and version, which later checks
        // read back.
        sim_ = std::make_unique<DeviceSimProcess>(std::vector<std::string>{
            "--serial", "40F5849A", "--model", "17", "--build", "1234", "--version", "2.15.0"});
        cvErr rc = cvErrUnknown;
        module_ = devicetest::connectTcp(sim_->port(), 2, &rc);
        ASSERT_EQ(rc, cvErrNone);
        // Index 0 is the index the simulator answers; other tests expect index 1 to give
        // cvErrIndexRange.
        system_.init(module_.get(), 0);
    }
    std::unique_ptr<DeviceSimProcess> sim_;
    std::unique_ptr<Module> module_;
    SystemClass system_;
};

TEST_F(SimSystem, EveryOptionAnswers) {
    uint8_t u8 = 0;
    uint32_t u32 = 0;
    int32_t s32 = 0;
    using Op = std::function<cvErr()>;
    const std::pair<const char*, Op> reads[] = {
        {"module", [&] { return system_.getModule(&u8); }},
        {"router", [&] { return system_.getRouter(&u8); }},
        {"hb", [&] { return system_.getHBInterval(&u8); }},
        {"led", [&] { return system_.getLED(&u8); }},
        {"bootslot", [&] { return system_.getBootSlot(&u8); }},
        {"version", [&] { return system_.getVersion(&u32); }},
        {"model", [&] { return system_.getModel(&u8); }},
        {"serial", [&] { return system_.getSerialNumber(&u32); }},
        {"input voltage", [&] { return system_.getInputVoltage(&u32); }},
        {"hw offset", [&] { return system_.getModuleHardwareOffset(&u8); }},
        {"base", [&] { return system_.getModuleBaseAddress(&u8); }},
        {"sw offset", [&] { return system_.getModuleSoftwareOffset(&u8); }},
        {"router setting", [&] { return system_.getRouterAddressSetting(&u8); }},
        {"input current", [&] { return system_.getInputCurrent(&u32); }},
        {"uptime", [&] { return system_.getUptime(&u32); }},
        {"max temp", [&] { return system_.getMaximumTemperature(&s32); }},
        {"unreg voltage", [&] { return system_.getUnregulatedVoltage(&s32); }},
        {"unreg current", [&] { return system_.getUnregulatedCurrent(&s32); }},
        {"temp", [&] { return system_.getTemperature(&s32); }},
        {"min temp", [&] { return system_.getMinimumTemperature(&s32); }},
        {"power source", [&] { return system_.getInputPowerSource(&u8); }},
        {"power behavior", [&] { return system_.getInputPowerBehavior(&u8); }},
        {"power limit", [&] { return system_.getPowerLimit(&u32); }},
        {"power limit max", [&] { return system_.getPowerLimitMax(&u32); }},
        {"power limit state", [&] { return system_.getPowerLimitState(&u32); }},
        {"link interface", [&] { return system_.getLinkInterface(&u8); }},
        {"hw version", [&] { return system_.getHardwareVersion(&u32); }},
        {"errors", [&] { return system_.getErrors(&u32); }},
        {"led max", [&] { return system_.getLEDMaxBrightness(&u8); }},
        {"build", [&] { return system_.getBuild(&u32); }},
        {"save", [&] { return system_.save(); }},
        {"log events", [&] { return system_.logEvents(); }},
        {"entity defaults", [&] { return system_.resetEntityToFactoryDefaults(); }},
    };
    // Every getter and every action in the table must return cvErrNone.
    for (const auto& [what, op] : reads) EXPECT_EQ(op(), cvErrNone) << what;

    EXPECT_EQ(system_.getVersion(&u32), cvErrNone);
    // The version's numeric form is compared with the simulator's own answer for option 7, not
    // with a fixed value.
    EXPECT_EQ(std::to_string(u32), sim_->controlOk("option 7"));
    EXPECT_EQ(system_.getBuild(&u32), cvErrNone);
    EXPECT_EQ(u32, 1234u);
    EXPECT_EQ(system_.getTemperature(&s32), cvErrNone);
    EXPECT_GT(s32, 30000);

    // Settable options read back what was written.
    struct Write {
        const char* what;
        Op set;
        std::function<uint32_t()> get;
        uint32_t expected;
    };
    // Wraps a uint8_t getter member into a reader that widens its result, so 8-bit and 32-bit
    // options share one table.
    auto read8 = [&](cvErr (SystemClass::*getter)(uint8_t*)) {
        return [this, getter] {
            uint8_t v = 0;
            EXPECT_EQ((system_.*getter)(&v), cvErrNone);
            return uint32_t(v);
        };
    };
    // Each setter's value is read back; writing 5 to the LED is expected to read back as 1.
    const Write writes[] = {
        {"router", [&] { return system_.setRouter(8); }, read8(&SystemClass::getRouter), 8},
        {"hb", [&] { return system_.setHBInterval(7); }, read8(&SystemClass::getHBInterval), 7},
        {"led", [&] { return system_.setLED(5); }, read8(&SystemClass::getLED), 1},
        {"bootslot", [&] { return system_.setBootSlot(1); }, read8(&SystemClass::getBootSlot), 1},
        {"sw offset", [&] { return system_.setModuleSoftwareOffset(2); },
         read8(&SystemClass::getModuleSoftwareOffset), 2},
        {"power behavior", [&] { return system_.setInputPowerBehavior(3); },
         read8(&SystemClass::getInputPowerBehavior), 3},
        {"link interface", [&] { return system_.setLinkInterface(1); }, read8(&SystemClass::getLinkInterface),
         1},
        {"led max", [&] { return system_.setLEDMaxBrightness(200); },
         read8(&SystemClass::getLEDMaxBrightness), 200},
        {"power limit max", [&] { return system_.setPowerLimitMax(123456); },
         [&] {
             uint32_t v = 0;
             EXPECT_EQ(system_.getPowerLimitMax(&v), cvErrNone);
             return v;
         },
         123456},
    };
    for (const Write& w : writes) {
        EXPECT_EQ(w.set(), cvErrNone) << w.what;
        EXPECT_EQ(w.get(), w.expected) << w.what;
    }

    // Byte values both ways: a 50-byte name is three packets each way.
    std::string name(50, ' ');
    // The 50 characters cycle through 'a' to 'z', so the packets have distinct contents.
    for (size_t i = 0; i < name.size(); ++i) name[i] = char('a' + i % 26);
    ASSERT_EQ(system_.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), cvErrNone);
    uint8_t buffer[64];
    size_t length = 0;
    ASSERT_EQ(system_.getName(buffer, sizeof buffer, &length), cvErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), name);
    // A 10-byte buffer cannot hold the 50-byte name.
    EXPECT_EQ(system_.getName(buffer, 10, &length), cvErrMemory);

    const uint32_t words[3] = {1, 0x02030405, 0xFFFFFFFF};
    // Three 32-bit words go as a byte value, and the count comes back in elements, not bytes.
    ASSERT_EQ(system_.setInputPowerBehaviorConfig(words, 3), cvErrNone);
    uint32_t back[8] = {};
    size_t count = 0;
    ASSERT_EQ(system_.getInputPowerBehaviorConfig(back, 8, &count), cvErrNone);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<uint32_t>(back, back + 3), std::vector<uint32_t>(words, words + 3));

    // reset answers, then the device reboots.
    EXPECT_EQ(system_.reset(), cvErrNone);
}

TEST_F(SimSystem, DeviceErrorRepliesComeBackAsTheirCodes) {
    SystemClass other;
    // Index 1 of the system class is refused by the simulator with cvErrIndexRange.
    other.init(module_.get(), 1);
    EntityClass unknown;
    // Class 0x30 at index 0 is answered as an invalid entity.
    unknown.init(module_.get(), 0x30, 0);
    uint8_t v = 0;
    struct Case {
        const char* what;
        std::function<cvErr()> op;
        cvErr expected;
    } cases[] = {
        {"unknown option", [&] { return system_.getUEI8(5, &v); }, cvErrInvalidOption},
        {"read-only option", [&] { return system_.setUEI8(8, 3); }, cvErrPermission},
        {"other index", [&] { return other.getModel(&v); }, cvErrIndexRange},
        {"wrong value length", [&] { return system_.setUEI32(4, 1); }, cvErrSize},
        {"unknown class", [&] { return unknown.getUEI8(1, &v); }, cvErrInvalidEntity},
    };
    // Each misuse comes back as the code listed in its row.
    for (const Case& c : cases) EXPECT_EQ(c.op(), c.expected) << c.what;
    // The link is still in step after the errors.
    EXPECT_EQ(system_.getModel(&v), cvErrNone);
    // 17 is the model passed to the simulator in SetUp.
    EXPECT_EQ(v, 17);
}

}  // namespace
