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
constexpr uint16_t kIfName = 2, kIfDescription = 3, kIfTsresol = 9, kIfTsoffset = 14;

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

// Reads the fields of a block in the byte order of its section.
struct Fields {
    const uint8_t* p;
    bool swap;
    uint32_t u32(size_t at) const {
        uint32_t v = getU32(p + at);
        return swap ? (v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24) : v;
    }
    uint16_t u16(size_t at) const {
        uint16_t v = getU16(p + at);
        return swap ? static_cast<uint16_t>(v >> 8 | v << 8) : v;
    }
    uint64_t u64(size_t at) const {
        // The two halves in the section's order: the first is the low one
        // when little-endian, the high one when big-endian.
        const uint64_t first = u32(at), second = u32(at + 4);
        return swap ? first << 32 | second : second << 32 | first;
    }
};

std::string at(const std::string& what, size_t offset) {
    return what + " at offset " + std::to_string(offset);
}

// Walks the options from begin to end of a block body; calls take(code,
// value, length) for each. False when an option runs past the end.
template <class F>
bool options(const Fields& r, size_t begin, size_t end, F take) {
    size_t o = begin;
    while (o + 4 <= end) {
        uint16_t code = r.u16(o), len = r.u16(o + 2);
        if (code == kOptEnd) return true;
        size_t padded = (static_cast<size_t>(len) + 3) & ~static_cast<size_t>(3);
        if (padded > end - o - 4) return false;
        take(code, r.p + o + 4, len);
        o += 4 + padded;
    }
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

// A timestamp in units per second, moved by offsetSeconds, as microseconds
// since 1970; false when that falls before 1970 or past 2^64-1 us.
bool toMicroseconds(uint64_t ts, uint64_t units, int64_t offsetSeconds, uint64_t* us) {
    if (units == 1000000 && offsetSeconds == 0) {
        *us = ts;
        return true;
    }
    // Whole seconds and the rest apart, so that nothing overflows unseen.
    uint64_t seconds = ts / units;
    const uint64_t rest = ts % units;
    const uint64_t fraction = static_cast<uint64_t>(static_cast<long double>(rest) * 1e6L /
                                                    static_cast<long double>(units));
    if (offsetSeconds >= 0) {
        const uint64_t add = static_cast<uint64_t>(offsetSeconds);
        if (seconds > UINT64_MAX - add) return false;
        seconds += add;
    } else {
        // The magnitude of a negative int64, INT64_MIN included.
        const uint64_t sub = ~static_cast<uint64_t>(offsetSeconds) + 1;
        if (seconds < sub) return false;
        seconds -= sub;
    }
    if (seconds > (UINT64_MAX - fraction) / 1000000) return false;
    *us = seconds * 1000000 + fraction;
    return true;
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
    // What was sent, even when it is more than the packet keeps.
    const uint64_t whole = static_cast<uint64_t>(kPseudoHeaderSize) + size;
    const uint32_t original = whole > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(whole);
    if (size > kMaxMessage) size = kMaxMessage;
    const uint32_t length = static_cast<uint32_t>(kPseudoHeaderSize + size);
    std::vector<uint8_t> body;
    body.reserve(20 + length + 8 + comment.size());
    appendU32(body, interfaceId);
    appendU32(body, static_cast<uint32_t>(timestampUs >> 32));
    appendU32(body, static_cast<uint32_t>(timestampUs));
    appendU32(body, length);
    appendU32(body, original);
    body.push_back(ph.version);
    body.push_back(ph.direction);
    body.push_back(ph.channel);
    body.push_back(ph.flags);
    appendU32(body, ph.libStatus);
    appendU32(body, ph.durationUs);
    if (size > 0) body.insert(body.end(), message, message + size);
    pad4(body);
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

bool MemorySource::read(uint8_t* p, size_t size, size_t* got, std::string*) {
    const size_t n = size < size_ - at_ ? size : size_ - at_;
    if (n > 0) std::memcpy(p, data_ + at_, n);
    at_ += n;
    *got = n;
    return true;
}

bool Reader::readFully(uint8_t* p, size_t size, size_t* got, std::string* why) {
    *got = 0;
    while (*got < size) {
        size_t n = 0;
        if (!source_.read(p + *got, size - *got, &n, why)) return false;
        if (n == 0) break;
        *got += n;
    }
    return true;
}

Reader::Next Reader::next(Packet* out, std::string* why) {
    constexpr char kNotPcapng[] =
        "not a pcapng file (it does not start with a section header block)";
    for (;;) {
        const uint64_t off = offset_;
        const size_t o = static_cast<size_t>(off);
        uint8_t head[12];
        size_t got = 0;
        if (!readFully(head, sizeof(head), &got, why)) return Error;
        if (off == 0 && (got < 4 || getU32(head) != kSectionHeaderType)) {
            *why = kNotPcapng;
            return Error;
        }
        if (got == 0) return End;
        if (got < sizeof(head)) {
            *why = at("a block cut short", o) + " (" + std::to_string(got) + " bytes left)";
            return Error;
        }
        uint32_t type = getU32(head);
        if (type == kSectionHeaderType) {
            const uint32_t magic = getU32(head + 8);
            if (magic == kByteOrderMagic) {
                swap_ = false;
            } else if (magic == 0x4D3C2B1Au) {
                swap_ = true;
            } else {
                *why = at("a section header block with an unknown byte-order magic", o);
                return Error;
            }
        } else if (!inSection_) {
            *why = at("a block before any section header", o);
            return Error;
        }
        const Fields h{head, swap_};
        type = h.u32(0);
        const uint32_t total = h.u32(4);
        if (total < 12 || total % 4 != 0) {
            *why = at("a block of type " + hex32(type) + " whose length " + std::to_string(total) +
                          " is not a multiple of 4 of at least 12",
                      o);
            return Error;
        }
        const bool keep = type == kSectionHeaderType || type == kInterfaceType ||
                          type == kEnhancedPacketType || type == kObsoletePacketType ||
                          type == kSimplePacketType;
        if (keep && total > kMaxBlock) {
            *why = at("a block of type " + hex32(type) + " of " + std::to_string(total) +
                          " bytes, more than the " + std::to_string(kMaxBlock) + " it may have",
                      o);
            return Error;
        }
        const std::string pastEnd = at("a block of type " + hex32(type) + " whose length " +
                                           std::to_string(total) +
                                           " runs past the end of the file",
                                       o);
        uint32_t trailing = 0;
        if (keep) {
            block_.resize(total);
            std::memcpy(block_.data(), head, sizeof(head));
            if (!readFully(block_.data() + sizeof(head), total - sizeof(head), &got, why))
                return Error;
            if (got < total - sizeof(head)) {
                *why = pastEnd;
                return Error;
            }
            trailing = Fields{block_.data(), swap_}.u32(total - 4);
        } else {
            // Skipped: read through, keeping only the last four bytes.
            uint8_t tail[4];
            std::memcpy(tail, head + 8, 4);
            uint64_t left = total - sizeof(head);
            block_.resize(64u << 10);
            while (left > 0) {
                const size_t piece = left < block_.size() ? static_cast<size_t>(left)
                                                          : block_.size();
                if (!readFully(block_.data(), piece, &got, why)) return Error;
                if (got < piece) {
                    *why = pastEnd;
                    return Error;
                }
                if (piece >= 4) {
                    std::memcpy(tail, block_.data() + piece - 4, 4);
                } else {
                    std::memmove(tail, tail + piece, 4 - piece);
                    std::memcpy(tail + 4 - piece, block_.data(), piece);
                }
                left -= piece;
            }
            trailing = Fields{tail, swap_}.u32(0);
        }
        if (trailing != total) {
            *why = at("a block whose trailing length " + std::to_string(trailing) +
                          " differs from its leading length " + std::to_string(total),
                      o);
            return Error;
        }
        if (type == kSectionHeaderType && total < 28) {
            *why = at("a section header block shorter than 28 bytes", o);
            return Error;
        }
        offset_ += total;
        if (!keep) continue;  // statistics, name resolution, secrets, custom

        const Fields r{block_.data(), swap_};
        const size_t body = 8, end = total - 4;
        if (type == kSectionHeaderType) {
            if (r.u16(12) != 1) {
                *why = at("a section of major version " + std::to_string(r.u16(12)) +
                              " (only 1 is read)",
                          o);
                return Error;
            }
            std::string appl;
            if (!options(r, body + 16, end, [&](uint16_t code, const uint8_t* v, uint16_t n) {
                    if (code == kShbUserAppl) appl.assign(reinterpret_cast<const char*>(v), n);
                })) {
                *why = at("a section header block whose options run past its end", o);
                return Error;
            }
            if (!inSection_) userAppl_ = appl;
            inSection_ = true;
            sectionFirst_ = interfaces_.size();
        } else if (type == kInterfaceType) {
            if (total < 20) {
                *why = at("an interface description block shorter than 20 bytes", o);
                return Error;
            }
            Interface itf;
            itf.linkType = r.u16(body);
            const char* bad = nullptr;
            if (!options(r, body + 8, end, [&](uint16_t code, const uint8_t* v, uint16_t n) {
                    if (code == kIfName) itf.name.assign(reinterpret_cast<const char*>(v), n);
                    if (code == kIfDescription)
                        itf.description.assign(reinterpret_cast<const char*>(v), n);
                    if (code == kIfTsresol) {
                        itf.unitsPerSecond = n == 1 ? unitsPerSecond(v[0]) : 0;
                        if (itf.unitsPerSecond == 0) bad = "an if_tsresol";
                    }
                    if (code == kIfTsoffset) {
                        if (n != 8) {
                            bad = "an if_tsoffset";
                        } else {
                            itf.offsetSeconds = static_cast<int64_t>(
                                Fields{v, swap_}.u64(0));
                        }
                    }
                })) {
                *why = at("an interface description block whose options run past its end", o);
                return Error;
            }
            if (bad != nullptr) {
                *why = at(std::string("an interface description block with ") + bad +
                              " that cannot be read",
                          o);
                return Error;
            }
            interfaces_.push_back(itf);
        } else if (type == kEnhancedPacketType) {
            if (total < 32) {
                *why = at("an enhanced packet block shorter than 32 bytes", o);
                return Error;
            }
            Packet p;
            p.number = packets_ + 1;
            const uint32_t id = r.u32(body);
            if (id >= interfaces_.size() - sectionFirst_) {
                *why = at("packet " + std::to_string(p.number) + " on interface " +
                              std::to_string(id) + ", which its section does not describe",
                          o);
                return Error;
            }
            p.iface = static_cast<uint32_t>(sectionFirst_ + id);
            const Interface& itf = interfaces_[p.iface];
            const uint64_t ts = static_cast<uint64_t>(r.u32(body + 4)) << 32 | r.u32(body + 8);
            p.timeInRange =
                toMicroseconds(ts, itf.unitsPerSecond, itf.offsetSeconds, &p.timestampUs);
            if (!p.timeInRange) p.timestampUs = 0;
            const uint32_t captured = r.u32(body + 12);
            p.originalLength = r.u32(body + 16);
            const size_t dataAt = body + 20;
            if (captured > end - dataAt) {
                *why = at("packet " + std::to_string(p.number) + " whose captured length " +
                              std::to_string(captured) + " runs past its block",
                          o);
                return Error;
            }
            p.data.assign(block_.data() + dataAt, block_.data() + dataAt + captured);
            const size_t optAt = dataAt + ((static_cast<size_t>(captured) + 3) & ~size_t(3));
            if (optAt > end ||
                !options(r, optAt, end, [&](uint16_t code, const uint8_t* v, uint16_t n) {
                    if (code != kOptComment) return;
                    if (!p.comment.empty()) p.comment += "\n";
                    p.comment.append(reinterpret_cast<const char*>(v), n);
                })) {
                *why = at("packet " + std::to_string(p.number) +
                              " whose options run past its block",
                          o);
                return Error;
            }
            ++packets_;
            *out = std::move(p);
            return Got;
        } else {
            *why = at(std::string("a ") +
                          (type == kSimplePacketType ? "simple" : "obsolete") +
                          " packet block (only enhanced packet blocks are read)",
                      o);
            return Error;
        }
    }
}

bool readCapture(const uint8_t* data, size_t size, Capture* out, std::string* why) {
    MemorySource source(data, size);
    Reader reader(source);
    Capture c;
    for (;;) {
        Packet p;
        const Reader::Next n = reader.next(&p, why);
        if (n == Reader::Error) return false;
        if (n == Reader::End) break;
        c.packets.push_back(std::move(p));
    }
    c.userAppl = reader.userAppl();
    c.interfaces = reader.interfaces();
    *out = std::move(c);
    return true;
}

bool Pairing::take(const Packet& p, const Interface& itf, std::string* why) {
    const std::string name = "packet " + std::to_string(p.number);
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
        if (pending_) {
            done_ = std::move(current_);
            ready_ = true;
        }
        Exchange x;
        x.packet = p.number;
        x.channel = h[2];
        x.startUs = p.timestampUs;
        x.timeInRange = p.timeInRange;
        x.request.assign(msg, msg + msgSize);
        if (p.comment.compare(0, 8, "icctool ") == 0) {
            const size_t end = p.comment.find_first_of(" \t\r\n", 8);
            x.command = p.comment.substr(8, end == std::string::npos ? end : end - 8);
        }
        open_ = (h[3] & kFlagNoResponse) == 0;
        if (!open_) {
            x.libStatus = getU32(h + 4);
            x.durationUs = getU32(h + 8);
        }
        current_ = std::move(x);
        pending_ = true;
        ++count_;
        return true;
    }
    if (!open_ || current_.channel != h[2]) {
        *why = name + " is a response that follows no request " +
               (open_ ? "on its channel" : "awaiting one");
        return false;
    }
    current_.answered = true;
    current_.response.assign(msg, msg + msgSize);
    current_.libStatus = getU32(h + 4);
    current_.durationUs = getU32(h + 8);
    open_ = false;
    pending_ = false;
    done_ = std::move(current_);
    ready_ = true;
    return true;
}

bool Pairing::finish(std::string* why) {
    if (pending_) {
        done_ = std::move(current_);
        ready_ = true;
        pending_ = open_ = false;
    }
    if (count_ == 0) {
        *why = "the capture holds no exchange";
        return false;
    }
    return true;
}

Reader::Next ExchangeReader::next(Exchange* x, std::string* why) {
    for (;;) {
        if (pairing_.ready()) {
            *x = pairing_.pop();
            return Reader::Got;
        }
        if (ended_) return Reader::End;
        Packet p;
        const Reader::Next n = reader_.next(&p, why);
        if (n == Reader::Error) return n;
        if (n == Reader::End) {
            ended_ = true;
            if (!pairing_.finish(why)) return Reader::Error;
            continue;
        }
        if (!pairing_.take(p, reader_.interfaces()[p.iface], why)) return Reader::Error;
    }
}

bool exchangesOf(const Capture& capture, std::vector<Exchange>* out, std::string* why) {
    std::vector<Exchange> list;
    Pairing pairing;
    for (const Packet& p : capture.packets) {
        if (!pairing.take(p, capture.interfaces[p.iface], why)) return false;
        if (pairing.ready()) list.push_back(pairing.pop());
    }
    if (!pairing.finish(why)) return false;
    if (pairing.ready()) list.push_back(pairing.pop());
    *out = std::move(list);
    return true;
}

}  // namespace pcapng
}  // namespace icctools
