#include "output.h"

#include <string>

#include "text.h"

namespace icctool {

namespace {

std::string jsonString(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\t': o += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char b[8];
                    std::snprintf(b, sizeof(b), "\\u%04x", c);
                    o += b;
                } else {
                    o += c;
                }
        }
    }
    return o + "\"";
}

std::string hexNum(uint64_t v, int digits) {
    char b[32];
    std::snprintf(b, sizeof(b), "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return b;
}

std::string humanValue(const Field& f) {
    switch (f.kind) {
        case Field::Dec: return std::to_string(f.num);
        case Field::Hex8: return hexNum(f.num, 2) + " (" + std::to_string(f.num) + ")";
        case Field::Hex16: return hexNum(f.num, 4) + " (" + std::to_string(f.num) + ")";
        case Field::Hex32: return hexNum(f.num, 8);
        case Field::Flag: return f.num ? "yes" : "no";
        case Field::Text: return f.text;
        case Field::Bytes:
            if (f.bytes.empty()) return "(none)";
            return icctools::toHexSpaced(f.bytes.data(), f.bytes.size());
        case Field::Words: {
            if (f.words.empty()) return "(none)";
            std::string s;
            for (size_t i = 0; i < f.words.size(); ++i) {
                if (i) s += ' ';
                s += hexNum(f.words[i], 8);
            }
            return s;
        }
    }
    return "";
}

std::string jsonValue(const Field& f) {
    switch (f.kind) {
        case Field::Dec:
        case Field::Hex8:
        case Field::Hex16:
        case Field::Hex32: return std::to_string(f.num);
        case Field::Flag: return f.num ? "true" : "false";
        case Field::Text: return jsonString(f.text);
        case Field::Bytes: return jsonString(icctools::toHex(f.bytes));
        case Field::Words: {
            std::string s = "[";
            for (size_t i = 0; i < f.words.size(); ++i) {
                if (i) s += ",";
                s += std::to_string(f.words[i]);
            }
            return s + "]";
        }
    }
    return "null";
}

}  // namespace

const char* libStatusName(uint32_t status) {
    switch (status) {
        case 0x00000000u: return "IccLibSuccess";
        case 0x20000000u: return "IccLibError";
        case 0x20000001u: return "IccLibPipeOpenError";
        case 0x20000002u: return "IccLibPipeWaitError";
        case 0x20000003u: return "IccLibResponseMismatch";
        case 0x20000004u: return "IccLibInvalidResponseSize";
        case 0x20000005u: return "IccLibReceiveError";
        case 0x20000006u: return "IccLibSendError";
        case 0x20000007u: return "IccLibBufferTooSmall";
        case 0x20000008u: return "IccLibNullParameter";
        default: return "unknown";
    }
}

void printHuman(const Result& r, FILE* out) {
    const char* over = r.channel == "device" ? "the HECI device" : "the stub pipe";
    std::fprintf(out, "%s over %s\n", r.command.c_str(), over);
    const int width = 24;
    auto row = [&](const std::string& k, const std::string& v) {
        std::fprintf(out, "  %-*s %s\n", width, k.c_str(), v.c_str());
    };
    row("library status", std::string(libStatusName(r.libStatus)) + " (" + hexNum(r.libStatus, 8) + ")");
    if (r.libStatus != 0) {
        row("result", r.stage == "open" ? std::string("library failure: the channel did not open")
                                        : std::string("library failure"));
    } else if (r.hasIccStatus) {
        row("firmware status", hexNum(r.iccStatus, 8) + " (" + std::to_string(r.iccStatus) + ")" +
                                   (r.refused ? ": REFUSED by the firmware" : ""));
    } else if (r.refused) {
        row("result", "REFUSED by the firmware");
    }
    if (r.libStatus == 0)
        for (const Field& f : r.fields) row(f.key, humanValue(f));
    if (!r.note.empty()) row("note", r.note);
}

void printJson(const Result& r, FILE* out) {
    std::string s = "{";
    s += "\"command\":" + jsonString(r.command);
    s += ",\"channel\":" + jsonString(r.channel);
    s += ",\"stage\":" + jsonString(r.stage);
    s += ",\"lib_status\":" + std::to_string(r.libStatus);
    s += ",\"lib_status_name\":" + jsonString(libStatusName(r.libStatus));
    if (r.hasIccStatus && r.libStatus == 0) s += ",\"icc_status\":" + std::to_string(r.iccStatus);
    s += std::string(",\"refused\":") + (r.refused ? "true" : "false");
    if (r.libStatus == 0)
        for (const Field& f : r.fields) s += "," + jsonString(f.key) + ":" + jsonValue(f);
    if (!r.note.empty()) s += ",\"note\":" + jsonString(r.note);
    s += ",\"exit_code\":" + std::to_string(r.exitCode());
    s += "}\n";
    std::fputs(s.c_str(), out);
}

}  // namespace icctool
