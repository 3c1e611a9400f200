/*
 * Runs every simulated device from one single-threaded poll loop. Each Top owns a DeviceModel, a
 * TCP listener, an optional pty link and the routed devices behind it. Bytes read from a link are
 * parsed into frames, which handleFrame dispatches by address to sync, the route toggle, the top
 * model or a routed model. Replies pass through emit's fault injection before sendPacket. A
 * departure sets leaveAtMs; runTimers then closes and later reopens the transports, and also
 * drives heartbeats and sample streaming, while nextTimer bounds how long poll may wait. start()
 * must succeed before readyLine() or run().
 */
#include "Simulator.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "DeviceModelWire.h"

namespace devsim {

// Timers compare against this clock, which wall-clock changes do not move; for example, 5 s plus
// 250,000,000 ns gives 5250 ms.
int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

// Each byte becomes two uppercase hex digits plus a space, and the trailing space is then removed,
// so {0x0A, 0xFF} gives "0A FF" and an empty vector gives "".
std::string hexOf(const std::vector<uint8_t>& bytes) {
    std::string text;
    char byte[4];
    for (const uint8_t b : bytes) {
        // Four bytes hold the two digits, the space and the terminating NUL.
        std::snprintf(byte, sizeof byte, "%02X ", b);
        text += byte;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

// How long a departed device stays away: loadDelayMs for a Load departure, and rebootDelayMs for
// any other kind.
int departureDelay(const DeviceModel& model) {
    return model.pendingDeparture() == Departure::Load ? model.spec().loadDelayMs
                                                       : model.spec().rebootDelayMs;
}

}  // namespace

Simulator::Simulator(SimOptions options) : options_(std::move(options)) {}

Simulator::~Simulator() {
    for (auto& top : tops_) closeTransports(*top);
    if (controlListenFd_ >= 0) close(controlListenFd_);
}

// Prints only in verbose mode, as one prefixed line on stderr per call.
void Simulator::log(const char* format, ...) const {
    if (!options_.verbose) return;
    va_list args;
    va_start(args, format);
    std::fputs("device-sim: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// Builds one Top per configured device and opens its transports. The first failure throws; tops
// already built stay in tops_, so the destructor closes them.
void Simulator::start() {
    const int64_t now = monotonicMs();
    const bool discovery = !options_.discoveryInterface.empty();
    for (const auto& spec : options_.devices) {
        auto top = std::make_unique<Top>(spec.device, now);
        top->bindAddress = spec.device.bindAddress;
        // Discovery answers send hosts to the interface address, so listen there too.
        if (discovery && top->bindAddress == DeviceSpec{}.bindAddress) top->bindAddress = "0.0.0.0";
        top->port = spec.device.port;
        top->wantPty = spec.device.pty;
        for (const auto& routedSpec : spec.routed)
            top->routed.push_back(std::make_unique<Routed>(routedSpec, now));
        Top* self = top.get();
        // The raw pointer stays valid because the Top lives on the heap and tops_ owns it; moving
        // the unique_ptr does not move the Top. The probe reports the presence of the first routed
        // device at that I2C address, or false if none has it.
        top->model.setI2CProbe([self](uint8_t address) {
            for (const auto& routed : self->routed)
                if (routed->model.spec().i2cAddress == address) return routed->model.present();
            return false;
        });
        std::string error;
        if (!openTransports(*top, error)) throw std::runtime_error(error);
        tops_.push_back(std::move(top));
    }
    std::string error;
    // The control channel listens only on loopback. A configured port of 0 lets the system choose,
    // and the bound port is kept for readyLine.
    controlListenFd_ = listenTcp("127.0.0.1", options_.controlPort, controlPort_, error);
    if (controlListenFd_ < 0) throw std::runtime_error("control channel: " + error);
    if (discovery) {
        if (!discovery_.open(options_.discoveryInterface, error)) throw std::runtime_error(error);
        discoveryOn_ = true;
    }
}

std::string Simulator::readyLine() const {
    std::string line = "device-sim ready control=127.0.0.1:" + std::to_string(controlPort_);
    char serial[16];
    for (const auto& top : tops_) {
        std::snprintf(serial, sizeof serial, "%08X", static_cast<unsigned>(top->model.serial()));
        line +=
            std::string(" device=") + serial + " tcp=" + top->bindAddress + ":" + std::to_string(top->port);
        if (!top->pty.path().empty()) line += " pty=" + top->pty.path();
    }
    return line;
}

// Used both at start and when a device returns. Because top.port is overwritten with the bound
// port, a return rebinds the same port even if the spec asked for 0.
bool Simulator::openTransports(Top& top, std::string& error) {
    uint16_t bound = 0;
    top.listenFd = listenTcp(top.bindAddress, top.port, bound, error);
    if (top.listenFd < 0) return false;
    top.port = bound;
    // If the pty cannot open, the listener is closed again, so the top never keeps half of its
    // transports.
    if (top.wantPty) {
        if (!top.pty.open(options_.deviceDir, top.model.serial(), error)) {
            close(top.listenFd);
            top.listenFd = -1;
            return false;
        }
        // The pty master becomes a link at once, without any accept step; readLink marks it
        // attached on its first bytes and then sends the loader announcement.
        auto link = std::make_unique<HostLink>();
        link->kind = LinkKind::Pty;
        link->io.reset(top.pty.releaseMaster());
        top.links.push_back(std::move(link));
    }
    log("%08X listening on %s:%u%s%s", static_cast<unsigned>(top.model.serial()), top.bindAddress.c_str(),
        top.port, top.wantPty ? " and " : "", top.pty.path().c_str());
    return true;
}

// A listenFd of -1 tells answerDiscovery that this top is not reachable. Clearing the links drops
// every host link, the pty link included.
void Simulator::closeTransports(Top& top) {
    if (top.listenFd >= 0) close(top.listenFd);
    top.listenFd = -1;
    top.links.clear();
    top.pty.close();
}

// Only live TCP links count against maxLinks; the pty link does not, and dead links count no
// longer even before they are erased. With maxLinks 1 and one live TCP link, a new connection is
// closed straight away.
void Simulator::acceptLink(Top& top) {
    const int fd = acceptClient(top.listenFd);
    if (fd < 0) return;
    const auto open = std::count_if(top.links.begin(), top.links.end(), [](const auto& link) {
        return link->kind == LinkKind::Tcp && !link->dead;
    });
    if (open >= top.model.spec().maxLinks) {
        // Someone else holds the device: refuse by hanging up at once.
        log("%08X refused a second link", static_cast<unsigned>(top.model.serial()));
        close(fd);
        return;
    }
    auto link = std::make_unique<HostLink>();
    link->kind = LinkKind::Tcp;
    link->io.reset(fd);
    link->attached = true;
    top.links.push_back(std::move(link));
    log("%08X link accepted", static_cast<unsigned>(top.model.serial()));
    // A TCP link counts as attached as soon as it is accepted, so a pending loader announcement
    // goes out immediately.
    announceLoader(top, *top.links.back(), top.model);
}

void Simulator::readLink(Top& top, HostLink& link, int64_t now) {
    if (link.dead) return;
    uint8_t buffer[4096];
    const ssize_t count = read(link.io.fd(), buffer, sizeof buffer);
    // End of file ends a TCP link, while a pty read of 0 bytes or a failed pty read is ignored and
    // the link stays.
    if (count == 0 && link.kind == LinkKind::Tcp) {
        link.dead = true;
        return;
    }
    if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        if (link.kind == LinkKind::Tcp) link.dead = true;
        return;
    }
    if (count == 0) return;
    const bool wasAttached = link.attached;
    link.attached = true;
    std::vector<Packet> frames;
    link.parser.feed(buffer, static_cast<size_t>(count), now, frames);
    for (const auto& frame : frames) {
        // Stops the batch once a reply failed to send or the device went away; the remaining
        // parsed frames are discarded.
        if (link.dead || !top.model.present()) break;
        handleFrame(top, link, frame, now);
    }
    // The announcement follows the frames of the first data on a link that was not yet attached,
    // which in practice is the pty link.
    if (!wasAttached) announceLoader(top, link, top.model);
}

// Routing is on when this link turned it on with a route packet, or when the model itself routes
// to the device.
bool Simulator::routingActive(const Top& top, const HostLink& link) const {
    return link.forceRoute || top.model.routeToMe();
}

// Returns the first routed device with that module that is present and not already scheduled to
// leave; otherwise nullptr, and the frame is then counted as ignored.
Simulator::Routed* Simulator::routedAt(Top& top, uint8_t module) {
    for (auto& routed : top.routed)
        if (routed->model.module() == module && routed->model.present() && routed->leaveAtMs == 0)
            return routed.get();
    return nullptr;
}

// Dispatch order: sync, route toggle, the top's own module (heartbeat answers first), then routed
// devices. Anything else is counted as ignored.
void Simulator::handleFrame(Top& top, HostLink& link, const Packet& packet, int64_t now) {
    auto& model = top.model;
    auto& counters = model.counters();
    ++counters.packetsIn;
    if (options_.verbose)  // the hex text is made only when it is printed
        log("%08X rx %02X [%zu] %s", static_cast<unsigned>(model.serial()), packet.address,
            packet.data.size(), hexOf(packet.data).c_str());
    if (top.leaveAtMs != 0) {  // on its way out: a rebooting device reads nothing more
        ++counters.ignored;
        return;
    }
    if (packet.address == kSyncAddress) {
        // A sync with a payload is not a sync; an empty one is answered with an empty packet from
        // the top's module.
        if (!packet.data.empty()) {
            ++counters.ignored;
            return;
        }
        ++counters.syncs;
        emit(top, link, model, {Packet{model.module(), {}}});
        return;
    }
    if (packet.address == kRouteAddress) {
        if (packet.data.size() != 1) {
            ++counters.ignored;
            return;
        }
        link.forceRoute = packet.data[0] != 0;
        // Increments routeOn or routeOff, whichever matches the new state.
        ++(link.forceRoute ? counters.routeOn : counters.routeOff);
        return;
    }
    if (packet.address == model.module()) {
        if (packet.data.size() == 2 && packet.data[0] == 0) {  // the host's heartbeat answer
            // The answer is checked against the beat still awaited, then against the one just
            // superseded. For example, after beats 0 and then 1, answer byte 2 counts as late and
            // 3 counts as on time.
            if (link.awaitedBeatAnswer && packet.data[1] == *link.awaitedBeatAnswer) {
                ++counters.heartbeatAnswers;
                link.awaitedBeatAnswer.reset();
            } else if (link.lateBeatAnswer && packet.data[1] == *link.lateBeatAnswer) {
                // A right answer that a busy host sent after the next beat went out.
                ++counters.heartbeatLate;
                link.lateBeatAnswer.reset();
            } else {
                ++counters.heartbeatWrong;
            }
            return;
        }
        DeviceOutput out;
        model.handle(packet, now, out);
        emit(top, link, model, out.packets);
        // max(1, ...) keeps leaveAtMs after now and nonzero, so the replies emitted above can
        // leave first; with dropAfterMs 0 the link drops 1 ms later.
        if (out.departure != Departure::None) top.leaveAtMs = now + std::max(1, model.spec().dropAfterMs);
        return;
    }
    // Addresses other than the top's own reach routed devices only while routing is active on this
    // link.
    if (routingActive(top, link)) {
        if (Routed* routed = routedAt(top, packet.address)) {
            ++routed->model.counters().packetsIn;
            DeviceOutput out;
            routed->model.handle(packet, now, out);
            emit(top, link, routed->model, out.packets);
            if (out.departure != Departure::None)
                routed->leaveAtMs = now + std::max(1, routed->model.spec().dropAfterMs);
            return;
        }
    }
    ++counters.ignored;
}

// Applies the source model's fault counters to each packet in order: a drop consumes the packet,
// garbage goes out before it, and a foreign copy precedes the real reply. Counters are charged to
// the source, which may be a routed model.
void Simulator::emit(Top& top, HostLink& link, DeviceModel& source, const std::vector<Packet>& packets) {
    auto& faults = source.faults();
    for (const auto& packet : packets) {
        if (faults.dropReplies > 0) {
            --faults.dropReplies;
            ++source.counters().repliesDropped;
            log("%08X reply dropped", static_cast<unsigned>(source.serial()));
            continue;
        }
        if (faults.garbageNext > 0) {
            --faults.garbageNext;
            // Bypasses sendPacket, so the odd frame is neither logged nor counted.
            if (!link.io.send(kOddAddressFrame)) link.dead = true;
        }
        if (faults.foreignNext > 0 && packet.data.size() >= 2 && packet.data[0] == kCmdUpgrade) {
            --faults.foreignNext;
            // Same reply kind, contradicting content (count or status inverted), from the next module.
            const auto next = static_cast<uint8_t>(packet.address + 2);
            Packet foreign{next == 0 ? uint8_t{2} : next, packet.data};
            // A two-byte reply gains a zero third byte, which the inversion below turns into 0xFF.
            if (foreign.data.size() < 3) foreign.data.push_back(0);
            foreign.data[2] = static_cast<uint8_t>(~foreign.data[2]);
            sendPacket(top, link, foreign);
        }
        ++source.counters().repliesSent;
        sendPacket(top, link, packet);
    }
}

// Always logs with the top's serial, even for packets from a routed model. A failed send marks the
// link dead, and run erases it after dispatch.
void Simulator::sendPacket(Top& top, HostLink& link, const Packet& packet) {
    if (options_.verbose)
        log("%08X tx %02X [%zu] %s", static_cast<unsigned>(top.model.serial()), packet.address,
            packet.data.size(), hexOf(packet.data).c_str());
    if (!link.io.send(packet.wire())) link.dead = true;
}

// A loader that came up after a dropping LOAD announces itself on the first
// link the host opens (the host waits for 5F 02 after reconnecting).
void Simulator::announceLoader(Top& top, HostLink& link, DeviceModel& source) {
    // Returns before asking the model, so a dead link leaves any announcement with the model.
    if (link.dead) return;
    if (auto announcement = source.takeAnnouncement()) {
        ++source.counters().repliesSent;
        sendPacket(top, link, *announcement);
    }
}

// For each top, in order: the top's leave and return, its routed devices' leave and return, then
// heartbeats and streaming only while the top is present.
void Simulator::runTimers(int64_t now) {
    for (auto& topPtr : tops_) {
        Top& top = *topPtr;
        auto& model = top.model;
        if (top.leaveAtMs != 0 && now >= top.leaveAtMs) {
            top.leaveAtMs = 0;
            closeTransports(top);
            model.setPresent(false);
            // A reboot under the rebootAway fault leaves returnAtMs at 0, so the device never
            // comes back.
            if (model.pendingDeparture() == Departure::Reboot && model.faults().rebootAway) {
                log("%08X dropped off the link for good", static_cast<unsigned>(model.serial()));
            } else {
                // For example, a Load departure with loadDelayMs 300 brings the device back 300 ms
                // after the link drops.
                top.returnAtMs = now + std::max(1, departureDelay(model));
                log("%08X dropped off the link", static_cast<unsigned>(model.serial()));
            }
        }
        if (top.returnAtMs != 0 && now >= top.returnAtMs) {
            if (model.pendingDeparture() != Departure::None) model.comeBack(now);
            std::string error;
            // The model stays absent until the listener rebinds. Failures are retried every
            // kRebindRetryMs, up to kRebindAttempts times, which is about 5 s at 100 ms and 50
            // tries.
            if (openTransports(top, error)) {
                model.setPresent(true);
                top.returnAtMs = 0;
                top.rebindAttempts = 0;
                log("%08X is back (%s)", static_cast<unsigned>(model.serial()),
                    model.mode() == FirmwareMode::Loader ? "loader" : "firmware");
            } else if (++top.rebindAttempts >= kRebindAttempts) {
                std::fprintf(stderr, "device-sim: %08X cannot come back: %s\n",
                             static_cast<unsigned>(model.serial()), error.c_str());
                top.returnAtMs = 0;
            } else {
                top.returnAtMs = now + kRebindRetryMs;
            }
        }
        // Routed devices own no transports, so leaving only flips their presence. On return, each
        // attached link that routes gets the loader announcement.
        for (auto& routed : top.routed) {
            if (routed->leaveAtMs != 0 && now >= routed->leaveAtMs) {
                routed->leaveAtMs = 0;
                routed->model.setPresent(false);
                routed->returnAtMs = now + std::max(1, departureDelay(routed->model));
            }
            if (routed->returnAtMs != 0 && now >= routed->returnAtMs) {
                routed->returnAtMs = 0;
                routed->model.comeBack(now);
                routed->model.setPresent(true);
                for (auto& link : top.links)
                    if (link->attached && routingActive(top, *link))
                        announceLoader(top, *link, routed->model);
            }
        }
        if (!model.present()) {
            // Resetting here makes streaming restart one full interval after the device returns.
            top.nextStreamMs = 0;  // no timer while away
            continue;
        }

        // Each attached link has its own beat clock, and the first beat is due one interval after
        // the link attaches. An unanswered beat counts as missed, and its awaited value moves to
        // lateBeatAnswer.
        const int interval = model.heartbeatMs();
        for (auto& link : top.links) {
            if (interval <= 0 || !link->attached || link->dead) {
                link->nextHeartbeatMs = 0;
                continue;
            }
            if (link->nextHeartbeatMs == 0) link->nextHeartbeatMs = now + interval;
            if (now < link->nextHeartbeatMs) continue;
            if (link->awaitedBeatAnswer) ++model.counters().heartbeatMissed;
            link->lateBeatAnswer = link->awaitedBeatAnswer;
            sendPacket(top, *link, Packet{model.module(), {0x00, link->nextBeat}});
            ++model.counters().heartbeatsSent;
            // The beat byte alternates 0 and 1, and the expected answer is the beat plus 2: beat 0
            // expects 2, and beat 1 expects 3.
            link->awaitedBeatAnswer = static_cast<uint8_t>(link->nextBeat + 2);
            link->nextBeat ^= 1;
            link->nextHeartbeatMs = now + interval;
        }

        // One stream timer per top covers both the top's samples and those of present routed
        // devices.
        const bool streaming =
            model.streaming() || std::any_of(top.routed.begin(), top.routed.end(), [](auto& r) {
                return r->model.streaming() && r->model.present();
            });
        if (!streaming) {
            top.nextStreamMs = 0;
            continue;
        }
        if (top.nextStreamMs == 0) top.nextStreamMs = now + options_.streamMs;
        if (now < top.nextStreamMs) continue;
        top.nextStreamMs = now + options_.streamMs;
        std::vector<Packet> samples;
        model.streamSamples(now, samples);
        // The top's samples go to every attached, live link; routed samples go only to links where
        // routing is active.
        for (auto& link : top.links) {
            if (!link->attached || link->dead) continue;
            for (const auto& sample : samples) sendPacket(top, *link, sample);
        }
        for (auto& routed : top.routed) {
            if (!routed->model.present()) continue;
            std::vector<Packet> routedSamples;
            routed->model.streamSamples(now, routedSamples);
            for (auto& link : top.links) {
                if (!link->attached || link->dead || !routingActive(top, *link)) continue;
                for (const auto& sample : routedSamples) sendPacket(top, *link, sample);
            }
        }
    }
}

// Returns the earliest nonzero deadline, capped at now plus kMaxPollWaitMs. A stall end counts
// only while it is still ahead, so the loop wakes and resumes reading.
int64_t Simulator::nextTimer(int64_t now) const {
    int64_t next = now + kMaxPollWaitMs;
    auto consider = [&](int64_t at) {
        if (at != 0) next = std::min(next, at);
    };
    for (const auto& top : tops_) {
        consider(top->leaveAtMs);
        consider(top->returnAtMs);
        consider(top->nextStreamMs);
        if (top->model.faults().stallUntilMs > now) consider(top->model.faults().stallUntilMs);
        for (const auto& link : top->links) consider(link->nextHeartbeatMs);
        for (const auto& routed : top->routed) {
            consider(routed->leaveAtMs);
            consider(routed->returnAtMs);
        }
    }
    return next;
}

// One request is answered once for each present top that has a listener, with its module, bound
// port, serial, version and model.
void Simulator::answerDiscovery() {
    const auto requester = discovery_.receiveRequest();
    if (!requester) return;
    for (const auto& top : tops_) {
        if (!top->model.present() || top->listenFd < 0) continue;
        discovery_.answer(*requester, discoveryAnswer({top->model.module(), top->port, top->model.serial(),
                                                       top->model.version(), top->model.model()}));
        log("%08X answered discovery", static_cast<unsigned>(top->model.serial()));
    }
}

// New control connections start on the first top, which relies on at least one configured device.
void Simulator::acceptControl() {
    const int fd = acceptClient(controlListenFd_);
    if (fd < 0) return;
    auto control = std::make_unique<Control>();
    control->io.reset(fd);
    control->top = tops_.front().get();
    controls_.push_back(std::move(control));
}

// Input is split into lines, trailing carriage returns are cut and empty lines skipped; each
// command gets a single newline-terminated answer. A partial line longer than kMaxControlLine
// closes the connection.
void Simulator::readControl(Control& control, int64_t now) {
    char buffer[4096];
    const ssize_t count = recv(control.io.fd(), buffer, sizeof buffer, 0);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
        control.dead = true;
        return;
    }
    if (count < 0) return;
    control.input.append(buffer, static_cast<size_t>(count));
    size_t newline;
    while (!control.dead && (newline = control.input.find('\n')) != std::string::npos) {
        std::string line = control.input.substr(0, newline);
        control.input.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const auto answer = runControlCommand(control, line, now);
        if (!control.io.send(answer + "\n")) control.dead = true;
    }
    if (control.input.size() > kMaxControlLine) {
        control.io.send(std::string("ERR line too long\n"));
        control.dead = true;
    }
}

// The pollfd set and its parallel slots are rebuilt on every pass, since links and controls come
// and go.
int Simulator::run(int stopFd) {
    enum class Kind { Stop, ControlListen, Control, Discovery, Listen, Link };
    struct Slot {
        Kind kind;
        Top* top = nullptr;
        HostLink* link = nullptr;
        Control* control = nullptr;
    };
    std::vector<pollfd> fds;
    std::vector<Slot> slots;
    for (;;) {
        int64_t now = monotonicMs();
        fds.clear();
        slots.clear();
        auto add = [&](int fd, short events, Slot slot) {
            fds.push_back(pollfd{fd, events, 0});
            slots.push_back(slot);
        };
        add(stopFd, POLLIN, {Kind::Stop});
        add(controlListenFd_, POLLIN, {Kind::ControlListen});
        if (discoveryOn_) add(discovery_.fd(), POLLIN, {Kind::Discovery});
        for (auto& control : controls_)
            add(control->io.fd(), static_cast<short>(POLLIN | (control->io.wantsWrite() ? POLLOUT : 0)),
                {Kind::Control, nullptr, nullptr, control.get()});
        for (auto& top : tops_) {
            if (top->listenFd >= 0) add(top->listenFd, POLLIN, {Kind::Listen, top.get()});
            const bool stalled = top->model.faults().stallUntilMs > now;
            for (auto& link : top->links) {
                short events = link->io.wantsWrite() ? POLLOUT : 0;
                // A stalled link is polled only for pending output, so its incoming bytes wait in
                // the kernel until the stall ends.
                if (!stalled) events |= POLLIN;
                if (events) add(link->io.fd(), events, {Kind::Link, top.get(), link.get()});
            }
        }
        // For example, a deadline 40 ms away gives a 40 ms wait, while an overdue one gives 0.
        const int wait = static_cast<int>(std::clamp<int64_t>(nextTimer(now) - now, 0, kMaxPollWaitMs));
        const int ready = poll(fds.data(), fds.size(), wait);
        if (ready < 0 && errno != EINTR) {
            std::perror("device-sim: poll");
            return 1;
        }
        now = monotonicMs();
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            const short revents = fds[i].revents;
            if (!revents) continue;
            const Slot& slot = slots[i];
            switch (slot.kind) {
                case Kind::Stop: {
                    signalfd_siginfo info{};
                    // The loop stops with status 0 whether or not the signal info could be read.
                    if (read(stopFd, &info, sizeof info) > 0) log("signal %u, stopping", info.ssi_signo);
                    return 0;
                }
                case Kind::ControlListen:
                    acceptControl();
                    break;
                case Kind::Discovery:
                    answerDiscovery();
                    break;
                case Kind::Listen:
                    acceptLink(*slot.top);
                    break;
                case Kind::Control:
                    // Pending output is flushed before reading, and a failed flush marks the
                    // connection dead.
                    if (revents & POLLOUT && !slot.control->io.flush()) slot.control->dead = true;
                    if (revents & (POLLIN | POLLHUP | POLLERR)) readControl(*slot.control, now);
                    break;
                case Kind::Link:
                    if (revents & POLLOUT && !slot.link->io.flush()) slot.link->dead = true;
                    if (revents & (POLLIN | POLLHUP | POLLERR)) readLink(*slot.top, *slot.link, now);
                    break;
            }
        }
        // Dead entries are erased only after dispatch, so the pointers held in slots stay valid
        // during it. Pty links are never erased here.
        for (auto& top : tops_)
            std::erase_if(top->links,
                          [](const auto& link) { return link->dead && link->kind == LinkKind::Tcp; });
        std::erase_if(controls_, [](const auto& control) { return control->dead; });
        runTimers(now);
    }
}

}  // namespace devsim
