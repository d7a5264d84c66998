// The pcapng stream that iccheci-extcap hands Wireshark: one section of its
// own, into which the captures of any number of sources are merged as they
// come (each connection of a program's library, or iccsim's --pcap FIFO).
//
// Every source's bytes come from another process and are checked before use:
// each block must be whole, little-endian, of a length that is a multiple of
// 4 between 12 bytes and kMaxBlock, with the same length at its end; a
// section header of version 1 comes first; a packet names an interface its
// section described. A source's section header is dropped (the output has
// one, the extcap's own), its interface descriptions are passed on as they
// are and numbered after those of every source before, and its enhanced
// packets are passed on with their interface renumbered. Other blocks
// (statistics, name resolution) are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace iccextcap {

// The largest block taken: two messages of 64 KiB and their options.
constexpr size_t kMaxBlock = 1u << 20;

class Relay {
public:
    // The output's section header, naming the extcap (shb_userappl).
    static std::vector<uint8_t> sectionHeader(const std::string& userAppl);

    // A new source; its number for feed() and end().
    int addSource();
    // Takes the next bytes of a source and appends what they complete to
    // out. False, with a one-line reason, when the source's stream is not a
    // capture this reads: nothing more of it is taken.
    bool feed(int source, const uint8_t* data, size_t size, std::vector<uint8_t>* out,
              std::string* why);
    // The source has ended; false with a reason when it ended inside a block.
    bool end(int source, std::string* why);

    // Interfaces and packets passed on so far, over all sources.
    uint32_t interfaces() const { return interfaces_; }
    uint64_t packets() const { return packets_; }

private:
    struct Source {
        std::vector<uint8_t> pending;
        bool inSection = false;
        std::vector<uint32_t> ids;  // this section's interfaces -> the output's
        bool failed = false;
        bool ended = false;
    };
    bool block(Source& s, const uint8_t* b, uint32_t total, std::vector<uint8_t>* out,
               std::string* why);

    std::vector<Source> sources_;
    uint32_t interfaces_ = 0;
    uint64_t packets_ = 0;
};

}  // namespace iccextcap
