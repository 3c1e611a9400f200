// Boot-ROM answers of any shape through the serial download loader: each answer is a
// length byte and that many bytes; the first input byte picks HID or serial parsing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "recovery/imx-sdp/HID_SDPLoader.h"
#include "recovery/imx-sdp/SDPLoader.h"
#include "recovery/imx-sdp/Serial_SDPLoader.h"

namespace {

// The write path sees every packet as fully sent; the reads hand back the input as a series of
// answers, and parsing those answers goes to the real HID or serial loader, picked once by the
// first input byte.
class FuzzTransport : public SDPLoader_Interface {
  public:
    FuzzTransport(bool hid, const uint8_t* data, size_t size) : hid_(hid), data_(data), size_(size) {}
    bool init() override { return true; }
    ssize_t writeData(const std::vector<uint8_t>& packet) override { return static_cast<ssize_t>(packet.size()); }
    // Each call takes one length byte, then up to that many bytes, cut short at the end of the
    // input: with {5, a, b} left, it appends a and b and returns 2. Once the input is used up it
    // returns 0.
    ssize_t readData(std::vector<uint8_t>& into, unsigned) override {
        if (at_ >= size_) return 0;
        size_t n = data_[at_++];
        if (n > size_ - at_) n = size_ - at_;
        into.insert(into.end(), data_ + at_, data_ + at_ + n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned index, uint32_t& word) override {
        return hid_ ? hid.getDataFromBuffer(answer, index, word) : serial.getDataFromBuffer(answer, index, word);
    }
    bool getModeFromBuffer(const std::vector<uint8_t>& answer, uint32_t& word) override {
        return hid_ ? hid.getModeFromBuffer(answer, word) : serial.getModeFromBuffer(answer, word);
    }

  private:
    bool hid_;
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    HID_SDPLoader hid;
    Serial_SDPLoader serial{nullptr};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool hid = data[0] & 1;
    {
        // Each block builds its own transport from the start of the same answers, so both the
        // image write and the fingerprint read see the same input.
        SDPLoader loader;
        loader.setLoader(new FuzzTransport(hid, data + 1, size - 1));
        // The image and address are fixed, so only the answers change from one run to the next.
        loader.writeLoader(std::vector<uint8_t>(2100, 0x5A), 0x20000000);
    }
    {
        SDPLoader loader;
        loader.setLoader(new FuzzTransport(hid, data + 1, size - 1));
        uint64_t value = 0;
        // The value read is not checked; the run only has to get through parsing whatever answers
        // came back.
        loader.getFingerprint(value);
    }
    return 0;
}
