/*
 * Merges several pcapng streams into the body of one section. Bytes given to feed() collect in
 * their source's pending buffer; each whole block is checked there and handed to block(), which
 * drops it or appends it to the output. The interface counter is shared by all sources, and each
 * source maps its own section's numbers to it. A source must come from addSource() first, and
 * after a failure or end() it takes no more bytes.
 */
#include "relay.h"

#include <cstring>

#include "pcapng.h"
#include "text.h"

namespace iccextcap {

namespace {

constexpr uint32_t kSectionHeaderType = 0x0A0D0D0Au;
constexpr uint32_t kInterfaceType = 1;
constexpr uint32_t kEnhancedPacketType = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4Du;

}  // namespace

std::vector<uint8_t> Relay::sectionHeader(const std::string& userAppl) {
    return icctools::pcapng::sectionHeader(userAppl);
}

int Relay::addSource() {
    sources_.emplace_back();
    return static_cast<int>(sources_.size() - 1);
}

bool Relay::block(Source& s, const uint8_t* b, uint32_t total, std::vector<uint8_t>* out,
                  std::string* why) {
    const uint32_t type = icctools::getU32(b);
    if (type == kSectionHeaderType) {
        // 28 bytes is the smallest section header: 8 of type and length, 16 of magic, version and
        // section length, and 4 of trailing length.
        if (total < 28 || icctools::getU32(b + 8) != kByteOrderMagic ||
            icctools::getU16(b + 12) != 1) {
            *why = "a section header that is not little-endian pcapng 1.x";
            return false;
        }
        s.inSection = true;
        // Interface numbers start again at 0 in each section, so the old mapping must not outlive
        // it.
        s.ids.clear();
        return true;
    }
    if (!s.inSection) {
        *why = "a block before any section header";
        return false;
    }
    if (type == kInterfaceType) {
        if (total < 20) {
            *why = "an interface description shorter than 20 bytes";
            return false;
        }
        // If two sources each describe one interface, both call it 0, but the second source's ids
        // holds 1, and its packets are rewritten to 1.
        s.ids.push_back(interfaces_++);
        out->insert(out->end(), b, b + total);
        return true;
    }
    if (type == kEnhancedPacketType) {
        if (total < 32) {
            *why = "an enhanced packet shorter than 32 bytes";
            return false;
        }
        const uint32_t id = icctools::getU32(b + 8);
        if (id >= s.ids.size()) {
            *why = "a packet on interface " + std::to_string(id) +
                   ", which its section does not describe";
            return false;
        }
        // An offset is kept, not a pointer, because the insertion may move the buffer.
        const size_t at = out->size();
        out->insert(out->end(), b, b + total);
        icctools::putU32(out->data() + at + 8, s.ids[id]);
        ++packets_;
        return true;
    }
    return true;  // any other block is dropped
}

bool Relay::feed(int source, const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                 std::string* why) {
    Source& s = sources_.at(static_cast<size_t>(source));
    if (s.failed || s.ended) {
        *why = "the source was given up already";
        return false;
    }
    s.pending.insert(s.pending.end(), data, data + size);
    size_t at = 0;
    while (s.pending.size() - at >= 12) {
        const uint8_t* b = s.pending.data() + at;
        const uint32_t total = icctools::getU32(b + 4);
        if (total < 12 || total % 4 != 0 || total > kMaxBlock) {
            *why = "a block of type " + icctools::hex32(icctools::getU32(b)) + " whose length " +
                   std::to_string(total) + " is not a multiple of 4 from 12 to " +
                   std::to_string(kMaxBlock);
            s.failed = true;
            return false;
        }
        // The rest of the block has yet to arrive; it stays in pending for the next call.
        if (s.pending.size() - at < total) break;
        if (icctools::getU32(b + total - 4) != total) {
            *why = "a block whose trailing length differs from its leading length";
            s.failed = true;
            return false;
        }
        if (!block(s, b, total, out, why)) {
            s.failed = true;
            return false;
        }
        at += total;
    }
    // Consumed blocks are removed together after the loop, which leaves at most one partial block.
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

bool Relay::end(int source, std::string* why) {
    Source& s = sources_.at(static_cast<size_t>(source));
    s.ended = true;
    if (!s.failed && !s.pending.empty()) {
        *why = "it ended inside a block (" + std::to_string(s.pending.size()) + " bytes of it)";
        s.pending.clear();
        return false;
    }
    s.pending.clear();
    return true;
}

}  // namespace iccextcap
