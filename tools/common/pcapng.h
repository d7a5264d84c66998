// Captures in the pcapng format, as icctool and iccsim write them and as
// icctool convert and iccsim --replay read them: one packet per message, on
// the user link type 147 (LINKTYPE_USER0), each led by a small pseudo-header
// of our own (docs/recording.md).
//
// The writer only builds blocks; the caller writes them (through an
// OutputFile) as it goes. The reader takes a file from outside a block at a
// time, and checks every block's type and length before it uses a byte of
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "input_file.h"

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
// opt_comment when comment is not empty. A message over kMaxMessage is cut
// to it, and the packet's original length says how long it was.
std::vector<uint8_t> packet(uint32_t interfaceId, uint64_t timestampUs, const PseudoHeader& ph,
                            const uint8_t* message, size_t size, const std::string& comment);

// Microseconds since 1970 now, by the system clock.
uint64_t nowUs();

// ---- Reading -------------------------------------------------------------

struct Interface {
    uint16_t linkType = 0;
    std::string name;
    std::string description;
    uint64_t unitsPerSecond = 1000000;  // if_tsresol
    int64_t offsetSeconds = 0;          // if_tsoffset
};

struct Packet {
    size_t number = 0;        // 1 for the file's first packet, as Wireshark counts
    uint32_t iface = 0;       // index into the interfaces (over all sections)
    // Microseconds since 1970, if_tsresol and if_tsoffset applied; when they
    // put it before 1970 or past 2^64-1 us, timeInRange is false and
    // timestampUs is 0.
    uint64_t timestampUs = 0;
    bool timeInRange = true;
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

// Where a reader takes a file's bytes from, in order: a file read as it is
// used, or bytes in memory.
class Source {
public:
    virtual ~Source() = default;
    // Up to size bytes into p; *got is 0 only at the end of the input. False
    // with a one-line reason when the input cannot be read.
    virtual bool read(uint8_t* p, size_t size, size_t* got, std::string* why) = 0;
};

class MemorySource : public Source {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool read(uint8_t* p, size_t size, size_t* got, std::string* why) override;

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A file named on the command line, read as the reader goes.
class StreamSource : public Source {
public:
    explicit StreamSource(InputStream& in) : in_(in) {}
    bool read(uint8_t* p, size_t size, size_t* got, std::string* why) override {
        return in_.read(p, size, got, why);
    }

private:
    InputStream& in_;
};

// The largest block that the reader takes into memory to read it: room for a
// packet of the largest message and its comments. A section header, an
// interface description or a packet block that is longer is refused; blocks
// of other types are skipped, whatever their length.
constexpr size_t kMaxBlock = 1u << 20;

// Reads a pcapng file block by block, holding one block at a time. Refuses,
// with a one-line reason (which block, at which offset, what is wrong),
// anything that is not a well-formed file: a block shorter than its fixed
// part or longer than the file, a trailing length that differs, an unknown
// byte order or major version, a packet on an interface that was not
// described, a packet block of the obsolete or simple kinds, an option that
// runs past its block, a block over kMaxBlock that has to be read. Other
// block types (statistics, name resolution, secrets, custom) are skipped.
// Sections of either byte order are read.
class Reader {
public:
    explicit Reader(Source& source) : source_(source) {}
    enum Next { Got, End, Error };
    // The next packet; End after the last.
    Next next(Packet* packet, std::string* why);
    // The interfaces described so far, over all sections.
    const std::vector<Interface>& interfaces() const { return interfaces_; }
    // The shb_userappl of the first section, once it was read.
    const std::string& userAppl() const { return userAppl_; }

private:
    bool readFully(uint8_t* p, size_t size, size_t* got, std::string* why);

    Source& source_;
    std::vector<uint8_t> block_;
    uint64_t offset_ = 0;
    bool inSection_ = false;
    bool swap_ = false;
    size_t sectionFirst_ = 0;  // index of the current section's first interface
    size_t packets_ = 0;
    std::vector<Interface> interfaces_;
    std::string userAppl_;
};

// Reads a whole pcapng file held in memory, as Reader does.
bool readCapture(const uint8_t* data, size_t size, Capture* out, std::string* why);

// One exchange of a capture: a request and the response that follows it.
struct Exchange {
    size_t packet = 0;          // number of the request's packet
    uint8_t channel = Stub;
    // From the request's comment "icctool NAME ...": NAME, up to the first
    // blank (space, tab, line end); "" without such a comment.
    std::string command;
    uint64_t startUs = 0;       // the request's timestamp
    bool timeInRange = true;    // as the request's packet has it
    std::vector<uint8_t> request;
    bool answered = false;
    std::vector<uint8_t> response;
    uint32_t libStatus = 0;
    uint32_t durationUs = 0;
};

// Pairs packets into exchanges, in order: every packet must be on a
// LINKTYPE_USER0 interface, whole (not cut short), and start with a
// pseudo-header of version 1; a response must follow a request on its
// channel. An exchange is complete once the packet after its request was
// taken, or at finish().
class Pairing {
public:
    // False with a reason naming the packet.
    bool take(const Packet& packet, const Interface& itf, std::string* why);
    // Ends the packets; false when none of them held an exchange.
    bool finish(std::string* why);
    bool ready() const { return ready_; }
    Exchange pop() {
        ready_ = false;
        return std::move(done_);
    }

private:
    bool pending_ = false;  // an exchange awaits its response, or the next request
    bool open_ = false;     // and it awaits a response
    Exchange current_;
    bool ready_ = false;
    Exchange done_;
    size_t count_ = 0;
};

// The exchanges of a capture read through a Reader, one at a time: holds
// one exchange and one packet at most.
class ExchangeReader {
public:
    explicit ExchangeReader(Source& source) : reader_(source) {}
    // The next exchange; End after the last. Error: what Reader refuses, a
    // packet that Pairing refuses, or a capture that holds no exchange.
    Reader::Next next(Exchange* exchange, std::string* why);
    const Reader& reader() const { return reader_; }

private:
    Reader reader_;
    Pairing pairing_;
    bool ended_ = false;
};

// The exchanges of a whole capture, as ExchangeReader gives them.
bool exchangesOf(const Capture& capture, std::vector<Exchange>* out, std::string* why);

}  // namespace pcapng
}  // namespace icctools
