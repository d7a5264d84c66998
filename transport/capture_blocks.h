// The capture's pcapng blocks, built into a buffer the caller owns: the
// section header, an interface description per channel and an enhanced
// packet per message, each message led by the 12-byte pseudo-header
// (docs/recording.md). The same bytes as the tools' captures for the same
// fields; nothing here allocates, and nothing is written past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace icc::capture {

constexpr uint16_t kLinkTypeUser0 = 147;
constexpr size_t kPseudoHeaderSize = 12;
constexpr uint8_t kPseudoHeaderVersion = 1;
constexpr uint8_t kDirectionRequest = 0, kDirectionResponse = 1;
constexpr uint8_t kChannelStub = 0, kChannelDevice = 1;
// Pseudo-header flag: this request's exchange ended without a response.
constexpr uint8_t kFlagNoResponse = 0x01;
// The most message bytes a packet keeps, as in the tools' captures; a longer
// message is kept cut short (its packet's original length says how long it
// was).
constexpr uint32_t kMaxCapturedMessage = 65536 + 16;

struct PseudoHeader {
    uint8_t direction;
    uint8_t channel;
    uint8_t flags;
    uint32_t libStatus;   // on the packet that ends the exchange; 0 otherwise
    uint32_t durationUs;  // likewise
};

// Blocks appended one after the other. A block that does not fit is not
// appended and marks the whole as failed.
class Blocks {
public:
    Blocks(uint8_t* buffer, size_t capacity) : data_(buffer), capacity_(capacity) {}
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool failed() const { return failed_; }
    void clear() {
        size_ = 0;
        failed_ = false;
    }

    // The section header: little-endian, version 1.0, no section length, and
    // shb_userappl when the text is not empty.
    void sectionHeader(const char* userAppl, size_t userApplLength);
    // An interface on LINKTYPE_USER0, every byte kept, if_name and
    // if_description (each when not empty) and if_tsresol 6 (microseconds).
    void interfaceDescription(const char* name, size_t nameLength, const char* description,
                              size_t descriptionLength);
    // One message: the pseudo-header, then up to kMaxCapturedMessage bytes
    // of it; an opt_comment when the comment is not empty.
    void packet(uint32_t interfaceId, uint64_t timestampUs, const PseudoHeader& ph,
                const uint8_t* message, uint32_t size, const char* comment,
                size_t commentLength);

private:
    // Starts a block of the given body size: false (and failed) when the
    // block would not fit.
    bool begin(uint32_t type, size_t bodySize);
    void end();
    void u8(uint8_t v) { data_[size_++] = v; }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void bytes(const void* p, size_t n);
    void pad4();
    void option(uint16_t code, const void* value, size_t length);
    static size_t optionSize(size_t length);

    uint8_t* data_;
    size_t capacity_;
    size_t size_ = 0;
    size_t blockStart_ = 0;
    bool failed_ = false;
};

// The bytes a block needs at most beyond its variable parts.
constexpr size_t kPacketOverhead = 32 + kPseudoHeaderSize + 3 + 8 + 3;

}  // namespace icc::capture
