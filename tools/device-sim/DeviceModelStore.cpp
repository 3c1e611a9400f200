// Store slots and factory data.
#include <algorithm>

#include "DeviceModel.h"
#include "DeviceModelWire.h"

namespace devsim {

// Ops 1–4 address a store and slot: 1 is capacity, 2 is used size, 3 opens for reading and 4 opens
// for writing. Ops 6–8 take the handle that an open returned: 6 reads a chunk, 7 appends and 8
// closes. An error reply echoes the op with its top bit set.
void DeviceModel::handleStoreSlot(const std::vector<uint8_t>& d, DeviceOutput& out) {
    if (d.size() < 3) {
        ++counters_.ignored;
        return;
    }
    const uint8_t op = d[1];
    if (op >= 1 && op <= 4) {
        if (d.size() != 4)
            return reply(out, {kCmdStoreSlot, static_cast<uint8_t>(op | 0x80), d[2], 0, cvErrSize});
        const uint8_t store = d[2], slot = d[3];
        auto fail = [&](uint8_t code) {
            reply(out, {kCmdStoreSlot, static_cast<uint8_t>(op | 0x80), store, slot, code});
        };
        if (store >= kStores || slot >= kSlotsPerStore) return fail(cvErrIndexRange);
        if (op == 1 || op == 2) {
            std::vector<uint8_t> packet{kCmdStoreSlot, op, store, slot};
            putU16(packet, op == 1 ? kSlotCapacity : slots_[store][slot].size());
            return reply(out, std::move(packet));
        }
        // A slot can have only one open session at a time, whether it reads or writes.
        for (const auto& [handle, session] : slotSessions_)
            if (session.store == store && session.slot == slot) return fail(cvErrBusy);
        if (slotSessions_.size() >= kMaxSlotSessions) return fail(cvErrResource);
        // The handle is the lowest free number starting at 1. With handles 1 and 3 open, the next
        // open gets 2.
        uint8_t handle = 1;
        while (slotSessions_.count(handle)) ++handle;
        // A write session starts empty, so closing it replaces the slot. A read session works on
        // its own copy of the slot taken at open.
        SlotSession session{store, slot, op == 4, 0, {}};
        if (!session.writing) session.bytes = slots_[store][slot];
        slotSessions_[handle] = std::move(session);
        return reply(out, {kCmdStoreSlot, op, store, slot, handle});
    }
    const uint8_t handle = d[2];
    auto fail = [&](uint8_t code) {
        reply(out, {kCmdStoreSlot, static_cast<uint8_t>(op | 0x80), handle, code});
    };
    if (op < 6 || op > 8) return fail(cvErrInvalidOption);
    const auto it = slotSessions_.find(handle);
    if (it == slotSessions_.end()) return fail(cvErrNotFound);
    auto& session = it->second;
    if (op == 6) {
        if (session.writing) return fail(cvErrMode);
        if (session.position >= session.bytes.size()) return fail(cvErrEOF);
        // Each read returns at most kSlotChunk bytes and moves the position forward. Once the data
        // is used up, the next read answers with an EOF error, not an empty chunk.
        const size_t chunk = std::min(kSlotChunk, session.bytes.size() - session.position);
        std::vector<uint8_t> packet{kCmdStoreSlot, op, handle};
        packet.insert(packet.end(), session.bytes.begin() + static_cast<std::ptrdiff_t>(session.position),
                      session.bytes.begin() + static_cast<std::ptrdiff_t>(session.position + chunk));
        session.position += chunk;
        return reply(out, std::move(packet));
    }
    if (op == 7) {
        if (!session.writing) return fail(cvErrMode);
        const size_t count = d.size() - 3;
        // The capacity check covers everything appended so far plus this chunk. A rejected chunk
        // is not stored, and the session stays open.
        if (session.bytes.size() + count > kSlotCapacity) return fail(cvErrOverrun);
        session.bytes.insert(session.bytes.end(), d.begin() + 3, d.end());
        // The reply carries sum8 of just this chunk's payload, so the host can check what arrived.
        return reply(out, {kCmdStoreSlot, op, handle, sum8(d.data() + 3, count)});
    }
    // Op 8 closes the session. Only a write session commits its bytes to the slot, and only at
    // this point. The handle is freed in both cases.
    if (session.writing) slots_[session.store][session.slot] = std::move(session.bytes);
    slotSessions_.erase(it);
    reply(out, {kCmdStoreSlot, op, handle, 0});
}

// The control byte holds the store in its low nibble. Bit 0x40 starts a session, bit 0x10 picks
// the write direction and bit 0x20 closes with a 16-bit byte count. Only one factory session
// exists at a time.
void DeviceModel::handleFactory(const std::vector<uint8_t>& d, DeviceOutput& out) {
    if (d.size() < 2) {
        ++counters_.ignored;
        return;
    }
    const uint8_t control = d[1];
    const uint8_t store = control & 0x0F;
    auto fail = [&](uint8_t code) { reply(out, {kCmdFactory, static_cast<uint8_t>(store | 0x80), code}); };
    if (control & 0x20) {  // close: the host names the byte count it moved
        // A close that has no open session, or that has the wrong length, answers a mode error and
        // leaves no session behind.
        if (d.size() != 4 || !factorySession_) {
            factorySession_.reset();
            return fail(cvErrMode);
        }
        const size_t count = getU16(d, 2);
        auto session = std::move(*factorySession_);
        factorySession_.reset();
        if (session.writing) {
            // A write commits only if the count equals the bytes gathered. A read close checks the
            // count against the bytes sent. The session is already gone whether the check passes
            // or fails.
            if (count != session.bytes.size()) return fail(cvErrSize);
            factory_[session.store] = std::move(session.bytes);
        } else if (count != session.position) {
            return fail(cvErrSize);
        }
        return reply(out, {kCmdFactory, store});
    }
    if (store >= kFactoryStores) return fail(cvErrIndexRange);
    const bool first = control & 0x40;
    const bool writing = control & 0x10;
    // A first packet starts a new session and drops any open one. Every later packet must match
    // its store and direction, or the session is dropped.
    if (first) factorySession_ = FactorySession{store, writing, 0, {}};
    if (!factorySession_ || factorySession_->store != store || factorySession_->writing != writing) {
        factorySession_.reset();
        return fail(cvErrMode);
    }
    auto& session = *factorySession_;
    if (writing) {
        const size_t count = d.size() - 2;
        // Both the per-packet limit and the total limit apply. Breaking either one discards
        // everything gathered so far.
        if (count > kFactoryChunk || session.bytes.size() + count > kFactoryCapacity) {
            factorySession_.reset();
            return fail(cvErrOverrun);
        }
        session.bytes.insert(session.bytes.end(), d.begin() + 2, d.end());
        return reply(out, {kCmdFactory, store});
    }
    const auto& bytes = factory_[store];
    // The inner min keeps the subtraction from wrapping. Past the end, the reply is just the two
    // header bytes; a factory read never answers EOF.
    const size_t chunk = std::min(kFactoryChunk, bytes.size() - std::min(session.position, bytes.size()));
    std::vector<uint8_t> packet{kCmdFactory, store};
    packet.insert(packet.end(), bytes.begin() + static_cast<std::ptrdiff_t>(session.position),
                  bytes.begin() + static_cast<std::ptrdiff_t>(session.position + chunk));
    session.position += chunk;
    reply(out, std::move(packet));
}

// These accessors return copies for inspection, and nullopt for indices outside the configured
// range.
std::optional<std::vector<uint8_t>> DeviceModel::storeSlot(unsigned store, unsigned slot) const {
    if (store >= kStores || slot >= kSlotsPerStore) return std::nullopt;
    return slots_[store][slot];
}

std::optional<std::vector<uint8_t>> DeviceModel::factoryData(unsigned store) const {
    if (store >= kFactoryStores) return std::nullopt;
    return factory_[store];
}

}  // namespace devsim
