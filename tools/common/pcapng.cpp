/*
 * Writes and reads pcapng captures of request and response messages, carried in enhanced packet
 * blocks behind a fixed pseudo-header. The writing functions each return one block; a file is a
 * section header, then interface descriptions, then packets whose interface ids count those
 * descriptions from 0. For reading, readCapture checks the block structure and fills a Capture in
 * file order with times in microseconds, and exchangesOf then checks the pseudo-headers and pairs
 * responses with requests. Both build their result in a local and assign *out only on success.
 */
#include "pcapng.h"

#include <chrono>
#include <cstring>

#include "text.h"

namespace icctools {
namespace pcapng {

namespace {

constexpr uint32_t kInterfaceType = 1;
constexpr uint32_t kObsoletePacketType = 2;
constexpr uint32_t kSimplePacketType = 3;
constexpr uint32_t kEnhancedPacketType = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4Du;
constexpr uint16_t kOptEnd = 0, kOptComment = 1;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfName = 2, kIfDescription = 3, kIfTsresol = 9;

void appendU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Counts from the start of the vector, which must therefore lie on a 4-byte boundary of the block.
// A block body does: it follows 8 bytes of type and length.
void pad4(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

void appendOption(std::vector<uint8_t>& out, uint16_t code, const void* value, size_t size) {
    // An option's length is 16 bits; longer text is cut (never reached by the
    // tools' own names and comments, which are short).
    if (size > 0xFFFFu) size = 0xFFFFu;
    // The length recorded leaves out the padding: a value of one byte takes 4 + 1 + 3 = 8 bytes
    // and is recorded as length 1. A null value with size 0 adds the bare 4-byte header, which is
    // what the end option needs.
    appendU16(out, code);
    appendU16(out, static_cast<uint16_t>(size));
    const uint8_t* p = static_cast<const uint8_t*>(value);
    out.insert(out.end(), p, p + size);
    pad4(out);
}

void appendText(std::vector<uint8_t>& out, uint16_t code, const std::string& text) {
    if (!text.empty()) appendOption(out, code, text.data(), text.size());
}

// type, total length, body, total length.
std::vector<uint8_t> block(uint32_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    // 12 is the type and the two copies of the length. The body must already be padded to a
    // multiple of 4, since readCapture refuses other lengths.
    const uint32_t total = static_cast<uint32_t>(12 + body.size());
    appendU32(out, type);
    appendU32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    appendU32(out, total);
    return out;
}

// Reads fields in the byte order of the section.
struct Reader {
    const uint8_t* p;
    bool swap;
    // No bounds are checked: the caller makes sure that four bytes are there. The swap turns
    // 0x4D3C2B1A into 0x1A2B3C4D.
    uint32_t u32(size_t at) const {
        uint32_t v = getU32(p + at);
        return swap ? (v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24) : v;
    }
    uint16_t u16(size_t at) const {
        uint16_t v = getU16(p + at);
        return swap ? static_cast<uint16_t>(v >> 8 | v << 8) : v;
    }
};

std::string at(const std::string& what, size_t offset) {
    return what + " at offset " + std::to_string(offset);
}

// Walks the options from begin to end of a block body; calls take(code,
// value, length) for each. False when an option runs past the end.
template <class F>
bool options(const Reader& r, size_t begin, size_t end, F take) {
    size_t o = begin;
    while (o + 4 <= end) {
        uint16_t code = r.u16(o), len = r.u16(o + 2);
        if (code == kOptEnd) return true;
        size_t padded = (static_cast<size_t>(len) + 3) & ~static_cast<size_t>(3);
        // The loop condition guarantees four bytes from o, so end - o - 4 cannot wrap below zero.
        // A value of length 5 pads to 8 and moves o on by 12.
        if (padded > end - o - 4) return false;
        take(code, r.p + o + 4, len);
        o += 4 + padded;
    }
    // The list may stop without an end option, but one to three stray bytes at its end make it
    // malformed.
    return o == end;
}

// Units per second of an if_tsresol value; 0 if it cannot be used.
uint64_t unitsPerSecond(uint8_t v) {
    uint64_t u = 1;
    // The high bit selects powers of two: 0x8A gives 2^10 = 1024 units per second, while 6 gives
    // 10^6. Exponents above 63, or above 19 for powers of ten, would not fit in 64 bits.
    if (v & 0x80) {
        if ((v & 0x7F) > 63) return 0;
        return u << (v & 0x7F);
    }
    if (v > 19) return 0;
    for (int i = 0; i < v; ++i) u *= 10;
    return u;
}

uint64_t toMicroseconds(uint64_t ts, uint64_t units) {
    if (units == 1000000) return ts;
    // Whole seconds and the rest apart, so that nothing overflows.
    uint64_t seconds = ts / units, rest = ts % units;
    // Fractions of a microsecond are cut off. With units 1000000000 and ts 1500000123, seconds is
    // 1 and rest is 500000123, which gives 1000000 + 500000. units must not be 0; readCapture
    // refuses such an interface before a packet can use it.
    return seconds * 1000000 + static_cast<uint64_t>(static_cast<long double>(rest) * 1e6L /
                                                     static_cast<long double>(units));
}

}  // namespace

std::vector<uint8_t> sectionHeader(const std::string& userAppl) {
    std::vector<uint8_t> body;
    // Stored in the same byte order as the other fields, so a reader that finds it reversed knows
    // to swap them.
    appendU32(body, kByteOrderMagic);
    appendU16(body, 1);
    appendU16(body, 0);
    appendU32(body, 0xFFFFFFFFu);  // section length: not given
    appendU32(body, 0xFFFFFFFFu);
    appendText(body, kShbUserAppl, userAppl);
    appendOption(body, kOptEnd, nullptr, 0);
    return block(kSectionHeaderType, body);
}

std::vector<uint8_t> interfaceDescription(const std::string& name, const std::string& description) {
    std::vector<uint8_t> body;
    appendU16(body, kLinkTypeUser0);
    appendU16(body, 0);
    appendU32(body, 0);  // no snapshot length: every byte is kept
    appendText(body, kIfName, name);
    appendText(body, kIfDescription, description);
    // Timestamps count in units of 10^-6 seconds, which is what packet is given and nowUs returns.
    const uint8_t micro = 6;
    appendOption(body, kIfTsresol, &micro, 1);
    appendOption(body, kOptEnd, nullptr, 0);
    return block(kInterfaceType, body);
}

std::vector<uint8_t> packet(uint32_t interfaceId, uint64_t timestampUs, const PseudoHeader& ph,
                            const uint8_t* message, size_t size, const std::string& comment) {
    // A longer message is cut before the lengths are worked out, so the captured and original
    // lengths agree and exchangesOf does not take the packet for one cut short.
    if (size > kMaxMessage) size = kMaxMessage;
    const uint32_t length = static_cast<uint32_t>(kPseudoHeaderSize + size);
    std::vector<uint8_t> body;
    body.reserve(20 + length + 8 + comment.size());
    appendU32(body, interfaceId);
    // The format stores a timestamp as two 32-bit halves, the upper one first, whatever the byte
    // order.
    appendU32(body, static_cast<uint32_t>(timestampUs >> 32));
    appendU32(body, static_cast<uint32_t>(timestampUs));
    appendU32(body, length);
    appendU32(body, length);
    // The next 12 bytes are the pseudo-header and must add up to kPseudoHeaderSize; exchangesOf
    // reads them back at offsets 0 to 3, 4 and 8.
    body.push_back(ph.version);
    body.push_back(ph.direction);
    body.push_back(ph.channel);
    body.push_back(ph.flags);
    appendU32(body, ph.libStatus);
    appendU32(body, ph.durationUs);
    if (size > 0) body.insert(body.end(), message, message + size);
    pad4(body);
    // A packet without a comment ends after its padded data, with no end option; readCapture
    // accepts that as an empty list.
    if (!comment.empty()) {
        appendText(body, kOptComment, comment);
        appendOption(body, kOptEnd, nullptr, 0);
    }
    return block(kEnhancedPacketType, body);
}

uint64_t nowUs() {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return us < 0 ? 0 : static_cast<uint64_t>(us);
}

// Works before the byte order is known, because the section header's type reads the same in both.
bool looksLikePcapng(const uint8_t* data, size_t size) {
    return size >= 4 && getU32(data) == kSectionHeaderType;
}

bool readCapture(const uint8_t* data, size_t size, Capture* out, std::string* why) {
    Capture c;
    if (!looksLikePcapng(data, size)) {
        *why = "not a pcapng file (it does not start with a section header block)";
        return false;
    }
    Reader r{data, false};
    size_t sectionFirst = 0;     // index of the current section's first interface
    std::vector<uint64_t> units;  // per interface, over all sections
    bool inSection = false;
    size_t off = 0;
    while (off < size) {
        if (size - off < 12) {
            *why = at("a block cut short", off) + " (" + std::to_string(size - off) + " bytes left)";
            return false;
        }
        uint32_t type = getU32(data + off);
        if (type == kSectionHeaderType) {
            // 28 is 12 bytes of framing plus the 16 fixed bytes of the body. The magic must be
            // read before the length, since it settles the byte order in which the length is
            // stored.
            if (size - off < 28) {
                *why = at("a section header block cut short", off);
                return false;
            }
            uint32_t magic = getU32(data + off + 8);
            if (magic == kByteOrderMagic) {
                r.swap = false;
            } else if (magic == 0x4D3C2B1Au) {
                r.swap = true;
            } else {
                *why = at("a section header block with an unknown byte-order magic", off);
                return false;
            }
            if (r.u16(off + 12) != 1) {
                *why = at("a section of major version " + std::to_string(r.u16(off + 12)) +
                              " (only 1 is read)",
                          off);
                return false;
            }
            // Interface ids start again at 0 in a new section, while c.interfaces runs on. After a
            // first section with two interfaces, id 0 of the second is entry 2.
            sectionFirst = c.interfaces.size();
        } else if (!inSection) {
            *why = at("a block before any section header", off);
            return false;
        }
        uint32_t total = r.u32(off + 4);
        if (total < 12 || total % 4 != 0 || total > size - off) {
            *why = at("a block of type " + hex32(r.u32(off)) + " whose length " +
                          std::to_string(total) +
                          (total > size - off ? " runs past the end of the file"
                                              : " is not a multiple of 4 of at least 12"),
                      off);
            return false;
        }
        // total is at least 12 and lies within the file by now, so this read of the block's last
        // four bytes is in bounds.
        if (r.u32(off + total - 4) != total) {
            *why = at("a block whose trailing length " + std::to_string(r.u32(off + total - 4)) +
                          " differs from its leading length " + std::to_string(total),
                      off);
            return false;
        }
        type = r.u32(off);
        const size_t body = off + 8, end = off + total - 4;
        if (type == kSectionHeaderType) {
            // The earlier test was on the bytes left in the file; this one is on the block's own
            // length, without which body + 16 could lie past end.
            if (total < 28) {
                *why = at("a section header block shorter than 28 bytes", off);
                return false;
            }
            std::string appl;
            if (!options(r, body + 16, end, [&](uint16_t code, const uint8_t* v, uint16_t n) {
                    if (code == kShbUserAppl) appl.assign(reinterpret_cast<const char*>(v), n);
                })) {
                *why = at("a section header block whose options run past its end", off);
                return false;
            }
            // The application name of the first section stands for the whole capture; later ones
            // are parsed but dropped.
            if (!inSection) c.userAppl = appl;
            inSection = true;
        } else if (type == kInterfaceType) {
            if (total < 20) {
                *why = at("an interface description block shorter than 20 bytes", off);
                return false;
            }
            Interface itf;
            itf.linkType = r.u16(body);
            uint64_t u = 1000000;
            bool badResol = false;
            if (!options(r, body + 8, end, [&](uint16_t code, const uint8_t* v, uint16_t n) {
                    if (code == kIfName) itf.name.assign(reinterpret_cast<const char*>(v), n);
                    if (code == kIfDescription)
                        itf.description.assign(reinterpret_cast<const char*>(v), n);
                    if (code == kIfTsresol) {
                        u = n == 1 ? unitsPerSecond(v[0]) : 0;
                        badResol = u == 0;
                    }
                })) {
                *why = at("an interface description block whose options run past its end", off);
                return false;
            }
            if (badResol) {
                *why = at("an interface description block with an if_tsresol that cannot be read",
                          off);
                return false;
            }
            c.interfaces.push_back(itf);
            units.push_back(u);
        } else if (type == kEnhancedPacketType) {
            if (total < 32) {
                *why = at("an enhanced packet block shorter than 32 bytes", off);
                return false;
            }
            Packet p;
            p.number = c.packets.size() + 1;
            uint32_t id = r.u32(body);
            if (id >= c.interfaces.size() - sectionFirst) {
                *why = at("packet " + std::to_string(p.number) + " on interface " +
                              std::to_string(id) + ", which its section does not describe",
                          off);
                return false;
            }
            p.iface = static_cast<uint32_t>(sectionFirst + id);
            uint64_t ts = static_cast<uint64_t>(r.u32(body + 4)) << 32 | r.u32(body + 8);
            p.timestampUs = toMicroseconds(ts, units[p.iface]);
            uint32_t captured = r.u32(body + 12);
            p.originalLength = r.u32(body + 16);
            const size_t dataAt = body + 20;
            if (captured > end - dataAt) {
                *why = at("packet " + std::to_string(p.number) + " whose captured length " +
                              std::to_string(captured) + " runs past its block",
                          off);
                return false;
            }
            p.data.assign(data + dataAt, data + dataAt + captured);
            // Skips the padding after the data: 13 captured bytes occupy 16.
            const size_t optAt = dataAt + ((static_cast<size_t>(captured) + 3) & ~size_t(3));
            if (optAt > end ||
                !options(r, optAt, end, [&](uint16_t code, const uint8_t* v, uint16_t n) {
                    if (code != kOptComment) return;
                    // Several comment options are joined with line breaks, and exchangesOf looks
                    // for its prefix at the start of the result.
                    if (!p.comment.empty()) p.comment += "\n";
                    p.comment.append(reinterpret_cast<const char*>(v), n);
                })) {
                *why = at("packet " + std::to_string(p.number) +
                              " whose options run past its block",
                          off);
                return false;
            }
            c.packets.push_back(std::move(p));
        } else if (type == kObsoletePacketType || type == kSimplePacketType) {
            *why = at(std::string("a ") +
                          (type == kSimplePacketType ? "simple" : "obsolete") +
                          " packet block (only enhanced packet blocks are read)",
                      off);
            return false;
        }
        // Any other block (statistics, name resolution, secrets, custom) is
        // skipped whole.
        off += total;
    }
    *out = std::move(c);
    return true;
}

bool exchangesOf(const Capture& capture, std::vector<Exchange>* out, std::string* why) {
    std::vector<Exchange> list;
    // At most one request is pending. A new request leaves an unanswered one before it as it is,
    // and a later response goes to the newest.
    bool open = false;  // the last exchange awaits its response
    for (const Packet& p : capture.packets) {
        const std::string name = "packet " + std::to_string(p.number);
        const Interface& itf = capture.interfaces[p.iface];
        if (itf.linkType != kLinkTypeUser0) {
            *why = name + " is on an interface of link type " + std::to_string(itf.linkType) +
                   ", not " + std::to_string(kLinkTypeUser0) + " (LINKTYPE_USER0)";
            return false;
        }
        if (p.data.size() < p.originalLength) {
            *why = name + " holds " + std::to_string(p.data.size()) + " of its " +
                   std::to_string(p.originalLength) + " bytes (cut short)";
            return false;
        }
        if (p.data.size() < kPseudoHeaderSize) {
            *why = name + " is shorter than its " + std::to_string(kPseudoHeaderSize) +
                   "-byte pseudo-header";
            return false;
        }
        // The pseudo-header's wider fields are read with getU32 and not through Reader, so the
        // byte order of the section does not affect them.
        const uint8_t* h = p.data.data();
        if (h[0] != kPseudoHeaderVersion || h[1] > Response || h[2] > Device ||
            (h[3] & ~kFlagNoResponse) != 0) {
            *why = name + " has a pseudo-header this version does not read (version " +
                   std::to_string(h[0]) + ", direction " + std::to_string(h[1]) + ", channel " +
                   std::to_string(h[2]) + ", flags " + std::to_string(h[3]) + ")";
            return false;
        }
        const uint8_t* msg = h + kPseudoHeaderSize;
        const size_t msgSize = p.data.size() - kPseudoHeaderSize;
        if (h[1] == Request) {
            Exchange x;
            x.packet = p.number;
            x.channel = h[2];
            x.startUs = p.timestampUs;
            x.request.assign(msg, msg + msgSize);
            // The command is the word after the prefix: "icctool send 00" has a blank at 12, so
            // substr(8, 4) gives "send". Without a blank or line break the rest is taken.
            if (p.comment.compare(0, 8, "icctool ") == 0) {
                size_t end = p.comment.find_first_of(" \n", 8);
                x.command = p.comment.substr(8, end == std::string::npos ? end : end - 8);
            }
            // A request flagged as having no response is complete at once, so its status and
            // duration come from its own header; otherwise the response supplies them.
            open = (h[3] & kFlagNoResponse) == 0;
            if (!open) {
                x.libStatus = getU32(h + 4);
                x.durationUs = getU32(h + 8);
            }
            list.push_back(std::move(x));
        } else {
            // open is true only after a request was added, so list.back() exists when it is
            // reached.
            if (!open || list.back().channel != h[2]) {
                *why = name + " is a response that follows no request " +
                       (open ? "on its channel" : "awaiting one");
                return false;
            }
            Exchange& x = list.back();
            x.answered = true;
            x.response.assign(msg, msg + msgSize);
            x.libStatus = getU32(h + 4);
            x.durationUs = getU32(h + 8);
            open = false;
        }
    }
    if (list.empty()) {
        *why = "the capture holds no exchange";
        return false;
    }
    *out = std::move(list);
    return true;
}

}  // namespace pcapng
}  // namespace icctools
