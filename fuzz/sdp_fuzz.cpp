// Fuzz target: the i.MX serial downloader's replies. A transport stands in
// for the device and hands out the input as its replies (a length byte, then
// that many bytes, per read); the client writes a loader, reads the
// fingerprint and starts the loader against it. The status words of every
// reply are also read by both transports' decoders.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/recovery/HID_SDPLoader.h"
#include "app/recovery/SDPLoader.h"
#include "app/recovery/Serial_SDPLoader.h"

namespace {

class Replies : public SDPLoader_Interface {
  public:
    Replies(const uint8_t* input, size_t size) : input(input), size(size) {}
    bool init() override { return true; }
    long writeData(const std::vector<unsigned char>& report) override {
        return static_cast<long>(report.size());
    }
    long readData(std::vector<unsigned char>& data, unsigned) override {
        if (position >= size) {
            return -1;  // the device went away
        }
        const size_t length = std::min<size_t>(input[position], size - position - 1);
        data.insert(data.end(), input + position + 1, input + position + 1 + length);
        position += 1 + length;
        _decode(data);
        return static_cast<long>(length);
    }
    bool getDataFromBuffer(const std::vector<unsigned char>& data, unsigned offset,
                           unsigned& value) override {
        return serial.getDataFromBuffer(data, offset, value);
    }

  private:
    void _decode(const std::vector<unsigned char>& data) {
        for (unsigned offset : {0u, 1u, 4u, 15u, 16u}) {
            unsigned value = 0;
            hid.getDataFromBuffer(data, offset, value);
            serial.getDataFromBuffer(data, offset, value);
        }
    }
    const uint8_t* input;
    size_t size;
    size_t position = 0;
    HID_SDPLoader hid{0x1FC9, 0x0130};
    Serial_SDPLoader serial{"/nonexistent"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    SDPLoader loader;
    loader.setLoader(new Replies(input, size));
    if (loader.init() != SDPLoader::kOk) {
        abort();
    }
    loader.writeLoader(std::vector<unsigned char>(100, 0x5A), 0x20000000);
    unsigned long id = 0;
    loader.getFingerprint(id);
    loader.startLoader(0x20000000);
    return 0;
}
