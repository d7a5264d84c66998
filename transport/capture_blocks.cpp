/*
 * Builds pcapng blocks in the caller's buffer, each in one forward pass. A block method first adds
 * up the exact body size, and begin() checks it against the space left and writes the type and
 * total length. The unchecked writers then append the fields, and end() repeats the length. The
 * sum and the writes must therefore agree: a field added to one but not the other breaks the
 * framing or the bounds check.
 */
#include "capture_blocks.h"

#include <cstring>

namespace icc::capture {

namespace {

constexpr uint32_t kSectionHeaderType = 0x0A0D0D0Au;
constexpr uint32_t kInterfaceType = 1;
constexpr uint32_t kEnhancedPacketType = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4Du;
constexpr uint16_t kOptEnd = 0, kOptComment = 1;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfName = 2, kIfDescription = 3, kIfTsresol = 9;
// An option's length is 16 bits: a longer text is cut there.
constexpr size_t kMaxOption = 0xFFFF;

size_t padded(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

size_t cut(size_t n) { return n > kMaxOption ? kMaxOption : n; }

}  // namespace

void Blocks::u16(uint16_t v) {
    data_[size_++] = static_cast<uint8_t>(v);
    data_[size_++] = static_cast<uint8_t>(v >> 8);
}

void Blocks::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) data_[size_++] = static_cast<uint8_t>(v >> (8 * i));
}

void Blocks::bytes(const void* p, size_t n) {
    // Options without a value pass a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(data_ + size_, p, n);
    size_ += n;
}

// Padding counts from the start of the buffer, not of the block. This works because each block's
// length is a multiple of 4.
void Blocks::pad4() {
    while (size_ % 4 != 0) data_[size_++] = 0;
}

// Header, value and padding: a 5-byte text takes 4 + 8 = 12 bytes.
size_t Blocks::optionSize(size_t length) { return 4 + padded(cut(length)); }

void Blocks::option(uint16_t code, const void* value, size_t length) {
    length = cut(length);
    u16(code);
    u16(static_cast<uint16_t>(length));
    bytes(value, length);
    pad4();
}

// A refusal writes nothing and lasts: later blocks are refused too, even ones that would fit,
// until clear().
bool Blocks::begin(uint32_t type, size_t bodySize) {
    // type, total length, body, total length; the total must fit in 32 bits.
    if (failed_ || bodySize > 0xFFFFFFF0u || capacity_ - size_ < 12 + bodySize) {
        failed_ = true;
        return false;
    }
    blockStart_ = size_;
    u32(type);
    u32(static_cast<uint32_t>(12 + bodySize));
    return true;
}

// The 4 added counts this trailing length field itself, so the value equals the one begin() wrote.
void Blocks::end() { u32(static_cast<uint32_t>(size_ + 4 - blockStart_)); }

void Blocks::sectionHeader(const char* userAppl, size_t userApplLength) {
    size_t body = 16 + 4;
    if (userApplLength > 0) body += optionSize(userApplLength);
    if (!begin(kSectionHeaderType, body)) return;
    u32(kByteOrderMagic);
    u16(1);
    u16(0);
    u32(0xFFFFFFFFu);  // section length: not given
    u32(0xFFFFFFFFu);
    if (userApplLength > 0) option(kShbUserAppl, userAppl, userApplLength);
    option(kOptEnd, nullptr, 0);
    end();
}

void Blocks::interfaceDescription(const char* name, size_t nameLength, const char* description,
                                  size_t descriptionLength) {
    size_t body = 8 + optionSize(1) + 4;
    if (nameLength > 0) body += optionSize(nameLength);
    if (descriptionLength > 0) body += optionSize(descriptionLength);
    if (!begin(kInterfaceType, body)) return;
    u16(kLinkTypeUser0);
    u16(0);
    u32(0);  // no snapshot length: every byte is kept
    if (nameLength > 0) option(kIfName, name, nameLength);
    if (descriptionLength > 0) option(kIfDescription, description, descriptionLength);
    const uint8_t micro = 6;
    option(kIfTsresol, &micro, 1);
    option(kOptEnd, nullptr, 0);
    end();
}

void Blocks::packet(uint32_t interfaceId, uint64_t timestampUs, const PseudoHeader& ph,
                    const uint8_t* message, uint32_t size, const char* comment,
                    size_t commentLength) {
    const uint32_t kept = size > kMaxCapturedMessage ? kMaxCapturedMessage : size;
    const uint32_t captured = static_cast<uint32_t>(kPseudoHeaderSize) + kept;
    const uint64_t original64 = static_cast<uint64_t>(kPseudoHeaderSize) + size;
    const uint32_t original =
        original64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(original64);
    // Five 32-bit fields, then the padded data: a 5-byte message gives captured 17, body 20 + 20
    // and a block of 52 bytes.
    size_t body = 20 + padded(captured);
    if (commentLength > 0) body += optionSize(commentLength) + 4;
    if (!begin(kEnhancedPacketType, body)) return;
    u32(interfaceId);
    u32(static_cast<uint32_t>(timestampUs >> 32));
    u32(static_cast<uint32_t>(timestampUs));
    u32(captured);
    // Exceeds the captured length only for a cut message: at 70000 bytes, captured is 65564 and
    // original 70012.
    u32(original);
    u8(kPseudoHeaderVersion);
    u8(ph.direction);
    u8(ph.channel);
    u8(ph.flags);
    u32(ph.libStatus);
    u32(ph.durationUs);
    bytes(message, kept);
    pad4();
    if (commentLength > 0) {
        option(kOptComment, comment, commentLength);
        option(kOptEnd, nullptr, 0);
    }
    end();
}

}  // namespace icc::capture
