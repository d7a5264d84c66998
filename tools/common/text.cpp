/*
 * Turns text into numbers, byte strings and GUIDs, and formats such values back into text. The
 * parsers share one contract: they return false with a reason in *why, which is written without a
 * null check and quotes the input unescaped, so a caller that prints it has to escape it.
 * parseNumber and parseGuid store their result only on success, while parseHex empties its vector
 * first and fills it as it reads.
 */
#include "text.h"

#include <cstdio>
#include <cstring>

namespace icctools {

namespace {

// Gives -1 for anything else, so callers test for a negative result before they use the value as a
// digit.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-';
}

}  // namespace

bool parseNumber(const std::string& text, uint64_t max, uint64_t* value, std::string* why) {
    if (text.empty()) {
        *why = "empty number";
        return false;
    }
    if (text[0] == '-') {
        *why = "'" + text + "': negative numbers are not accepted";
        return false;
    }
    // More than two characters are required, so a bare "0x" is read as decimal and refused at the
    // 'x'.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t i = hex ? 2 : 0;
    if (i == text.size()) {
        *why = "'" + text + "' has no digits";
        return false;
    }
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        int d = hex ? hexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (d < 0) {
            *why = "'" + text + "' is not a " + (hex ? "hexadecimal" : "decimal") +
                   " number (write hexadecimal as 0x...)";
            return false;
        }
        uint64_t base = hex ? 16 : 10;
        // Tests before multiplying, because v * base + d could wrap around and pass as a small
        // number. In decimal with v = 1844674407370955161, a next digit of 5 gives exactly
        // UINT64_MAX and is let through, while 6 saturates. The loop goes on afterwards, so a bad
        // character later in the text is still reported as such.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / base) {
            v = UINT64_MAX;  // saturate; the range check below reports it
            continue;
        }
        v = v * base + static_cast<uint64_t>(d);
    }
    if (v > max) {
        char buf[96];
        std::snprintf(buf, sizeof(buf), "%llu (0x%llX)", static_cast<unsigned long long>(max),
                      static_cast<unsigned long long>(max));
        *why = "'" + text + "' is out of range (at most " + buf + ")";
        return false;
    }
    *value = v;
    return true;
}

// On failure the vector keeps the pairs read before the error, so use it only when the result is
// true.
bool parseHex(const std::string& text, std::vector<uint8_t>* bytes, std::string* why) {
    bytes->clear();
    size_t i = 0;
    while (i < text.size() && isSeparator(text[i])) ++i;
    // The prefix is skipped once, at the start; in "00 0x01" the 'x' is refused as a non-digit.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    // The first digit of an unfinished pair, or -1 between pairs.
    int high = -1;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (isSeparator(c)) {
            // Separators may stand between bytes but not inside one: "01 02" is fine, "0 102"
            // fails at position 2.
            if (high >= 0) {
                *why = "hex digit without its pair before position " + std::to_string(i + 1);
                return false;
            }
            continue;
        }
        int d = hexDigit(c);
        if (d < 0) {
            *why = std::string("'") + c + "' at position " + std::to_string(i + 1) +
                   " is not a hex digit";
            return false;
        }
        if (high < 0) {
            high = d;
        } else {
            // For "a5", high is 10 and d is 5, which gives 0xa0 | 5 = 0xa5.
            bytes->push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // A digit is still waiting for its pair, as the 'c' in "abc".
    if (high >= 0) {
        *why = "odd number of hex digits";
        return false;
    }
    return true;
}

std::string toHex(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string toHexSpaced(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08x", v);
    return buf;
}

bool Guid::operator==(const Guid& o) const {
    return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 &&
           std::memcmp(data4, o.data4, 8) == 0;
}

// The integer fields are stored low byte first whatever the host's order, so data1 0x01020304
// becomes 04 03 02 01; data4 is copied as it is. fromBytes is the exact inverse.
void Guid::toBytes(uint8_t out[16]) const {
    putU32(out, data1);
    putU16(out + 4, data2);
    putU16(out + 6, data3);
    std::memcpy(out + 8, data4, 8);
}

Guid Guid::fromBytes(const uint8_t in[16]) {
    Guid g;
    g.data1 = getU32(in);
    g.data2 = getU16(in + 4);
    g.data3 = getU16(in + 6);
    std::memcpy(g.data4, in + 8, 8);
    return g;
}

bool parseGuid(const std::string& text, Guid* guid, std::string* why) {
    std::string s = text;
    if (!s.empty() && s.front() == '{') {
        // A lone "{" fails here too, so the substr below has at least two characters to drop. A
        // closing brace without an opening one is left in and fails the length check.
        if (s.back() != '}') {
            *why = "'" + text + "' has an opening brace but no closing one";
            return false;
        }
        s = s.substr(1, s.size() - 2);
    }
    // 8-4-4-4-12 hex digits.
    static const int groups[5] = {8, 4, 4, 4, 12};
    const std::string form = "it must look like {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    // 32 digits and 4 hyphens. The loops below index s without further bounds checks and rely on
    // this.
    if (s.size() != 36) {
        *why = "'" + text + "' is not a GUID: " + form;
        return false;
    }
    uint8_t digits[32];
    size_t pos = 0;
    int n = 0;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (s[pos] != '-') {
                *why = "'" + text + "' is not a GUID: " + form;
                return false;
            }
            ++pos;
        }
        for (int k = 0; k < groups[g]; ++k, ++pos) {
            int d = hexDigit(s[pos]);
            if (d < 0) {
                *why = "'" + text + "' is not a GUID: '" + s[pos] + "' is not a hex digit";
                return false;
            }
            digits[n++] = static_cast<uint8_t>(d);
        }
    }
    // Joins count digits into one value, the first being the most significant; eight digits just
    // fill the 32 bits.
    auto num = [&](int from, int count) {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) v = v << 4 | digits[from + i];
        return v;
    };
    guid->data1 = num(0, 8);
    guid->data2 = static_cast<uint16_t>(num(8, 4));
    guid->data3 = static_cast<uint16_t>(num(12, 4));
    // The last two groups, 4 and 12 digits, form the eight bytes of data4 in the order they are
    // written, with no byte swap.
    for (int i = 0; i < 8; ++i) guid->data4[i] = static_cast<uint8_t>(num(16 + 2 * i, 2));
    return true;
}

std::string formatGuid(const Guid& g) {
    char buf[48];
    std::snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                  g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

std::string trim(const std::string& s) {
    // For text that is all white space b reaches e, the second loop does not run, and the result
    // is empty.
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

}  // namespace icctools
