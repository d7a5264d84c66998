// Captures in the pcapng format, as icctool and iccsim write them and as
// icctool convert and iccsim --replay read them: one packet per message, on
// the user link type 147 (LINKTYPE_USER0), each led by a small pseudo-header
// of our own (docs/recording.md).
//
// The writer only builds blocks; the caller writes them (through an
// OutputFile) as it goes. The reader takes a whole file from outside and
// checks every block's type and length before it uses a byte of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace icctools {
namespace pcapng {

constexpr uint16_t kLinkTypeUser0 = 147;
constexpr uint32_t kSectionHeaderType = 0x0A0D0D0Au;
// The pseudo-header that leads every packet.
constexpr size_t kPseudoHeaderSize = 12;
constexpr uint8_t kPseudoHeaderVersion = 1;
// The largest message a packet may carry (the simulator takes no more).
constexpr size_t kMaxMessage = 65536 + 16;

enum Direction : uint8_t { Request = 0, Response = 1 };
enum ChannelKind : uint8_t { Stub = 0, Device = 1 };
// Pseudo-header flag: this request's exchange ended without a response.
constexpr uint8_t kFlagNoResponse = 0x01;

struct PseudoHeader {
    uint8_t version = kPseudoHeaderVersion;
    uint8_t direction = Request;
    uint8_t channel = Stub;
    uint8_t flags = 0;
    // The library status of the exchange, on the packet that ends it (the
    // response, or a request with kFlagNoResponse); 0 otherwise.
    uint32_t libStatus = 0;
    // How long the exchange took, in microseconds, on the packet that ends
    // it; 0 otherwise.
    uint32_t durationUs = 0;
};

// ---- Writing -------------------------------------------------------------

// The section header block: byte order little-endian, shb_userappl = userAppl.
std::vector<uint8_t> sectionHeader(const std::string& userAppl);
// An interface description block on LINKTYPE_USER0 with if_name,
// if_description and if_tsresol 6 (microseconds).
std::vector<uint8_t> interfaceDescription(const std::string& name, const std::string& description);
// An enhanced packet block: the pseudo-header, then the message; an
// opt_comment when comment is not empty.
std::vector<uint8_t> packet(uint32_t interfaceId, uint64_t timestampUs, const PseudoHeader& ph,
                            const uint8_t* message, size_t size, const std::string& comment);

// Microseconds since 1970 now, by the system clock.
uint64_t nowUs();

// ---- Reading -------------------------------------------------------------

struct Interface {
    uint16_t linkType = 0;
    std::string name;
    std::string description;
};

struct Packet {
    size_t number = 0;        // 1 for the file's first packet, as Wireshark counts
    uint32_t iface = 0;       // index into Capture::interfaces (over all sections)
    uint64_t timestampUs = 0;
    uint32_t originalLength = 0;
    std::vector<uint8_t> data;  // the captured bytes, pseudo-header included
    std::string comment;        // the opt_comments, one per line
};

struct Capture {
    std::string userAppl;  // of the first section
    std::vector<Interface> interfaces;
    std::vector<Packet> packets;
};

// Whether the bytes start as a pcapng file does.
bool looksLikePcapng(const uint8_t* data, size_t size);

// Reads a whole pcapng file. False with a one-line reason (which block, at
// which offset, what is wrong) for anything that is not a well-formed file:
// a block shorter than its fixed part or longer than the file, a trailing
// length that differs, an unknown byte order or major version, a packet on
// an interface that was not described, a packet block of the obsolete or
// simple kinds, an option that runs past its block. Other block types
// (statistics, name resolution, secrets, custom) are skipped.
bool readCapture(const uint8_t* data, size_t size, Capture* out, std::string* why);

// One exchange of a capture: a request and the response that follows it.
struct Exchange {
    size_t packet = 0;          // number of the request's packet
    uint8_t channel = Stub;
    std::string command;        // from the request's comment "icctool NAME", or ""
    uint64_t startUs = 0;       // the request's timestamp
    std::vector<uint8_t> request;
    bool answered = false;
    std::vector<uint8_t> response;
    uint32_t libStatus = 0;
    uint32_t durationUs = 0;
};

// Pairs the packets of a capture into exchanges, in order. Every packet must
// be on a LINKTYPE_USER0 interface, whole (not cut short), and start with a
// pseudo-header of version 1; a response must follow a request. False with a
// reason naming the packet otherwise.
bool exchangesOf(const Capture& capture, std::vector<Exchange>* out, std::string* why);

}  // namespace pcapng
}  // namespace icctools
