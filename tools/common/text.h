// Small helpers shared by the simulator and the host tool: little-endian
// field access, strict number parsing, hex byte strings and GUIDs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace icctools {

inline uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline void putU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void appendU32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    putU32(b, v);
    out.insert(out.end(), b, b + 4);
}

// BlockLength of a length-prefixed block: bits 0-10 of its leading word.
inline uint32_t blockLength(const uint8_t* block) { return getU32(block) & 0x7FFu; }

// A decimal number, or a hexadecimal one after "0x"/"0X", with no sign, no
// spaces and no trailing characters, not above max. Returns false (with a
// reason in *why) when text is not such a number.
bool parseNumber(const std::string& text, uint64_t max, uint64_t* value, std::string* why);

// Hexadecimal bytes: pairs of digits, optionally separated by spaces, tabs,
// line ends, ':' or '-', with an optional leading "0x". An empty string gives
// no bytes.
bool parseHex(const std::string& text, std::vector<uint8_t>* bytes, std::string* why);

// Lower-case hex digits, no separators ("00000300").
std::string toHex(const uint8_t* bytes, size_t count);
inline std::string toHex(const std::vector<uint8_t>& bytes) {
    return toHex(bytes.data(), bytes.size());
}
// Lower-case hex with a space between bytes ("00 00 03 00").
std::string toHexSpaced(const uint8_t* bytes, size_t count);

// "0x0000ffff": a u32 with eight digits.
std::string hex32(uint32_t v);

// A GUID in its 16-byte layout: u32, u16, u16 (little-endian), then 8 bytes.
struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
    bool operator==(const Guid& o) const;
    bool operator!=(const Guid& o) const { return !(*this == o); }
    // The 16 bytes as they lie in memory.
    void toBytes(uint8_t out[16]) const;
    static Guid fromBytes(const uint8_t in[16]);
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", braces optional, either case.
bool parseGuid(const std::string& text, Guid* guid, std::string* why);
// Upper case, with braces.
std::string formatGuid(const Guid& guid);

std::string trim(const std::string& s);

}  // namespace icctools
