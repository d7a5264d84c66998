#include "session.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "capture.h"
#include "input_file.h"
#include "pcapng.h"

namespace icctool {

namespace {

// Serves deviceDirectory()'s text only: HeciChannelOpen goes by icc::HeciDeviceInterfaceGuid, so
// changing this string changes what a message says and not which device is opened.
const char kDeviceInterface[] = "{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}";

// A text that ends before the prefix does compares unequal, but at must not lie beyond the end of
// s, where compare() throws.
bool startsWith(const std::string& s, size_t at, const char* prefix) {
    return s.compare(at, std::strlen(prefix), prefix) == 0;
}

// N of the first "[N]" in text, or false.
bool bracketCount(const std::string& text, size_t from, size_t to, uint64_t* n) {
    // The bound on v stops the digits long before 64 bits overflow. A longer number leaves j on a
    // digit instead of "]" and is passed over, so the sums made from N later cannot wrap either.
    for (size_t i = from; i < to; ++i) {
        if (text[i] != '[') continue;
        size_t j = i + 1;
        uint64_t v = 0;
        while (j < to && text[j] >= '0' && text[j] <= '9' && v < (1ull << 40)) {
            v = v * 10 + static_cast<uint64_t>(text[j] - '0');
            ++j;
        }
        // At least one digit is needed and "]" must follow at once: "[]", "[main]" and "[0x1F]"
        // are skipped and the search goes on to the next "[".
        if (j > i + 1 && j < to && text[j] == ']') {
            *n = v;
            return true;
        }
    }
    return false;
}

// Whether a text that starts at 'at' is the heading of a dump: "Func: ...
// [N] bytes ...:" and a blank line. Sets the heading's length and N.
bool dumpHeading(const std::string& text, size_t at, size_t* headLength, uint64_t* count) {
    // The first line end must directly follow the colon that was found, which keeps the heading to
    // one line: without that test, a "Func: " line of another kind would borrow the colon of a
    // dump further down. For "Func: f [4] bytes:" and its blank line, end is 17 and the line end
    // 18, so the length is 20 and the count 4.
    if (!startsWith(text, at, "Func: ")) return false;
    size_t end = text.find(":\n\n", at + 6);
    size_t line = text.find('\n', at);
    if (end == std::string::npos || line != end + 1) return false;
    if (!bracketCount(text, at, end, count)) return false;
    *headLength = end + 3 - at;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the "[func] text [0xV]" line that holds text, or false.
bool traceValue(const std::string& trace, const char* text, uint32_t* value) {
    // Looks at the first line that holds text, and "[0x" must come before that line ends, or the
    // value of a later line would be taken. strtoul stops at the "]": "Failed to connect [0x6D]"
    // gives 109. On false, *value is left as it was.
    size_t at = trace.find(text);
    if (at == std::string::npos) return false;
    size_t open = trace.find("[0x", at);
    size_t eol = trace.find('\n', at);
    if (open == std::string::npos || (eol != std::string::npos && open > eol)) return false;
    *value = static_cast<uint32_t>(std::strtoul(trace.c_str() + open + 3, nullptr, 16));
    return true;
}

bool has(const std::string& trace, const char* text) {
    return trace.find(text) != std::string::npos;
}

// 232 (ERROR_NO_DATA) belongs to the pipe as well: a write gets it while the other end is closing.
bool isHangUp(uint32_t error) {
    // ERROR_GEN_FAILURE is what a device that went away completes with;
    // ERROR_BROKEN_PIPE and ERROR_PIPE_NOT_CONNECTED are the pipe's.
    return error == 31 || error == 109 || error == 233 || error == 232;
}

// Whether the library kept the request to itself: it traced it, then found
// it longer than the device path's transmit buffer.
bool requestRefusedBeforeSending(const std::string& trace) {
    return has(trace, "Request longer than the tx buffer");
}

// What the library's trace says about a failed exchange, in one phrase.
// requestSize: the bytes of the request the command builds; sent: whether
// the trace shows the request going out.
std::string explainExchange(const std::string& trace, uint32_t status, uint32_t timeoutMs,
                            const std::string& channelName, size_t requestSize, bool sent) {
    uint32_t e = 0;
    const std::string ms = std::to_string(timeoutMs);
    if (traceValue(trace, "Request longer than the tx buffer", &e))
        return "the request of " + std::to_string(e) + " bytes is longer than the " +
               std::to_string(kDeviceRequestMax) + " that " + channelName +
               " takes: nothing was sent";
    if (status == IccLibBufferTooSmall && !sent) {
        if (requestSize > IccMessageBufferSize)
            return "the request of " + std::to_string(requestSize) +
                   " bytes is longer than the " + std::to_string(IccMessageBufferSize) +
                   "-byte message the library builds: nothing was sent";
        return "the library refused the call before sending anything "
               "(IccLibBufferTooSmall: a capacity below what the command needs)";
    }
    if (has(trace, "Failed to wait for recv to complete"))
        return "no answer from " + channelName + " within " + ms + " ms";
    if (has(trace, "Failed to wait for send to complete"))
        return channelName + " did not take the request within " + ms + " ms";
    if (traceValue(trace, "Failed to get recv overlapped results", &e))
        return isHangUp(e) ? "the peer hung up before it answered (" + winErrorName(e) +
                                 " reading from " + channelName + ")"
                           : "reading the answer from " + channelName + " failed: " +
                                 winErrorName(e);
    if (traceValue(trace, "Failed to get send overlapped results", &e))
        return isHangUp(e) ? "the peer hung up (" + winErrorName(e) + " writing to " +
                                 channelName + ")"
                           : "writing the request to " + channelName + " failed: " +
                                 winErrorName(e);
    if (traceValue(trace, "Failed to install rx buffer", &e))
        return "the read could not be posted on " + channelName + ": " + winErrorName(e);
    if (traceValue(trace, "Failed to install tx buffer", &e))
        return isHangUp(e) ? "the peer hung up (" + winErrorName(e) + " writing to " +
                                 channelName + ")"
                           : "the request could not be written to " + channelName + ": " +
                                 winErrorName(e);
    if (has(trace, "Failed to send message request"))
        return "the request could not be written to " + channelName + ": the peer hung up";
    if (has(trace, "Failed to fetch message response"))
        return "the peer hung up before it answered (reading from " + channelName + " failed)";
    if (has(trace, "invalid response len error"))
        return "the answer is larger than the buffer offered for it";
    switch (status) {
        case IccLibResponseMismatch:
            return "the answer does not match the request (wrong command code or layout)";
        case IccLibInvalidResponseSize: return "the answer has a size the command does not take";
        case IccLibBufferTooSmall: return "the answer does not fit the capacity offered";
        case IccLibReceiveError: return "no answer came from " + channelName;
        case IccLibSendError: return "the request could not be sent to " + channelName;
        case IccLibNullParameter: return "the library was given a null pointer";
        default: break;
    }
    return std::string("the library reported ") + IccLibStatusName(status);
}

}  // namespace

// ---- Trace ---------------------------------------------------------------------

void TraceCapture::install() {
    // The library keeps a pointer to this object as the sink's context, so the object must stay
    // alive and in place until uninstall(), which the destructor calls. A second call changes
    // nothing.
    if (installed_) return;
    IccSetTraceSink(&TraceCapture::take, this);
    IccSetVerboseLevel(2);
    installed_ = true;
}

void TraceCapture::uninstall() {
    if (!installed_) return;
    // The level goes down before the sink is taken away, the reverse of install(), so level 2 is
    // never in force without the sink. Level 0 and no sink are set whatever was there before
    // install().
    IccSetVerboseLevel(0);
    IccSetTraceSink(nullptr, nullptr);
    installed_ = false;
}

void ICC_CDECL TraceCapture::take(void* context, const char* text, uint32_t length) {
    static_cast<TraceCapture*>(context)->add(text, length);
}

// Keeps the text whole first and only then decides what to show, so parseDumps() and the messages
// work at every display level. One call may bring a whole dump or just a piece of it.
void TraceCapture::add(const char* text, size_t length) {
    if (length == 0) return;
    size_t start = text_.size();
    text_.append(text, length);
    // The text's level: a dump (or the rest of one) is level 1, a step or
    // value line "[func] ..." level 2, anything else prints at every level.
    int level;
    // The rest of a dump is known by its byte count alone, since a piece of hex digits has nothing
    // else to mark it. Taking the smaller of the two lengths keeps the unsigned count from
    // wrapping below zero.
    if (dumpLeft_ > 0) {
        level = 1;
        dumpLeft_ -= length < dumpLeft_ ? length : dumpLeft_;
    } else {
        size_t head = 0;
        uint64_t count = 0;
        if (dumpHeading(text_, start, &head, &count)) {
            level = 1;
            // A dump is its heading, three characters for each byte and two to end it. With a
            // heading of 20 and 4 bytes that is 20 + 12 + 2 = 34, so a first text of 20 characters
            // leaves 14 to come. The heading itself must arrive in one text to be recognised.
            uint64_t whole = head + 3 * count + 2;
            dumpLeft_ = whole > length ? static_cast<size_t>(whole - length) : 0;
        } else {
            level = text[0] == '[' ? 2 : 0;
        }
    }
    if (level == 0) {
        // Line ends are cut off because these lines are joined inside a sentence of the result; a
        // text of nothing but line ends adds nothing.
        std::string line(text, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) always_ += (always_.empty() ? "" : "; ") + line;
    }
    // Level 0 needs its own test: texts that print at every level have level 0 too and would pass
    // the first comparison.
    if (level > level_ || level_ == 0) return;
    if (file_ != nullptr && file_->isOpen()) {
        std::string why;
        // After the first failure nothing more is written to the file, and the text does not go to
        // the stream instead; writeError() keeps the first reason.
        if (writeError_.empty() && !file_->write(text, length, &why)) writeError_ = why;
        return;
    }
    std::fwrite(text, 1, length, stream_);
    std::fflush(stream_);
}

// Takes the first dump of a sent message as the request and the first received one after it as the
// response. A received dump that comes before any request is ignored.
ExchangeBytes parseDumps(const std::string& trace) {
    ExchangeBytes x;
    size_t at = 0;
    while ((at = trace.find("Func: ", at)) != std::string::npos) {
        size_t head = 0;
        uint64_t count = 0;
        if (!dumpHeading(trace, at, &head, &count)) {
            // Steps over this "Func: " so that the search moves on instead of finding it again.
            at += 6;
            continue;
        }
        size_t lineEnd = trace.find('\n', at);
        std::string heading = trace.substr(at, lineEnd - at);
        size_t p = at + head;
        std::vector<uint8_t> bytes;
        bool whole = true;
        // Each byte is two hex digits and a separator, hence the step of three: "4F 4B " gives
        // 0x4F and 0x4B. The separator is not looked at, so the last byte may end the text.
        for (uint64_t i = 0; i < count; ++i, p += 3) {
            int hi = p + 1 < trace.size() ? hexDigit(trace[p]) : -1;
            int lo = p + 1 < trace.size() ? hexDigit(trace[p + 1]) : -1;
            if (hi < 0 || lo < 0) {
                whole = false;
                break;
            }
            bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        // The search goes on where the digits stopped, so a dump that was cut short does not hide
        // the one after it. p may lie one past the end of the text, where find() simply finds
        // nothing.
        at = p;
        // A dump with fewer bytes than its heading promises is dropped, not passed on as a shorter
        // message.
        if (!whole) continue;
        // A dump of anything else (a message the library discarded) is no
        // part of the exchange.
        if (heading.find("is going to send") != std::string::npos && !x.haveRequest) {
            x.haveRequest = true;
            x.request = std::move(bytes);
        } else if (heading.find("received") != std::string::npos && x.haveRequest &&
                   !x.haveResponse) {
            x.haveResponse = true;
            x.response = std::move(bytes);
        }
    }
    return x;
}

std::string winErrorName(uint32_t code) {
    static const struct {
        uint32_t code;
        const char* name;
    } names[] = {
        {0, "ERROR_SUCCESS"},           {1, "ERROR_INVALID_FUNCTION"},
        {2, "ERROR_FILE_NOT_FOUND"},    {3, "ERROR_PATH_NOT_FOUND"},
        {5, "ERROR_ACCESS_DENIED"},     {6, "ERROR_INVALID_HANDLE"},
        {8, "ERROR_NOT_ENOUGH_MEMORY"}, {21, "ERROR_NOT_READY"},
        {31, "ERROR_GEN_FAILURE"},      {87, "ERROR_INVALID_PARAMETER"},
        {109, "ERROR_BROKEN_PIPE"},     {121, "ERROR_SEM_TIMEOUT"},
        {122, "ERROR_INSUFFICIENT_BUFFER"}, {230, "ERROR_BAD_PIPE"},
        {231, "ERROR_PIPE_BUSY"},       {232, "ERROR_NO_DATA"},
        {233, "ERROR_PIPE_NOT_CONNECTED"}, {234, "ERROR_MORE_DATA"},
        {258, "WAIT_TIMEOUT"},          {259, "ERROR_NO_MORE_ITEMS"},
        {995, "ERROR_OPERATION_ABORTED"}, {996, "ERROR_IO_INCOMPLETE"},
        {997, "ERROR_IO_PENDING"},      {1167, "ERROR_DEVICE_NOT_CONNECTED"},
        {1168, "ERROR_NOT_FOUND"},      {1460, "ERROR_TIMEOUT"},
    };
    for (const auto& n : names)
        if (n.code == code) return std::string(n.name) + " (" + std::to_string(code) + ")";
    // A code outside the table is given in both bases: 50 becomes "error 0x32 (50)".
    char buf[48];
    std::snprintf(buf, sizeof(buf), "error 0x%X (%u)", code, code);
    return buf;
}

#if !defined(_WIN32)
namespace {
// The directory the library keeps the stub pipe and the devices in.
std::string runtimeDirectory() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable counts as unset; otherwise the paths built from it would start at the root
    // directory.
    return (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
}
}  // namespace
#endif

// Text for messages. HeciChannelOpenStub takes no path, so this has to follow the place the
// library itself uses.
std::string stubPipePath() {
#if defined(_WIN32)
    return "\\\\.\\pipe\\heci";
#else
    return icctools::quoteEscaped(runtimeDirectory() + "/heci");
#endif
}

std::string deviceDirectory() {
#if defined(_WIN32)
    return std::string("interface class ") + kDeviceInterface;
#else
    return icctools::quoteEscaped(runtimeDirectory() + "/heci-devices/" + kDeviceInterface + "/");
#endif
}

// ---- Record ------------------------------------------------------------------

namespace {

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace

bool utcRepresentable(uint64_t us) { return us <= kLatestUtcUs; }

std::string formatUtc(uint64_t us) {
    // By arithmetic, not the C library: the same text on every system, for
    // every year up to 9999.
    if (us > kLatestUtcUs) us = kLatestUtcUs;
    const uint64_t seconds = us / 1000000;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(static_cast<int64_t>(seconds / 86400), &year, &month, &day);
    const unsigned inDay = static_cast<unsigned>(seconds % 86400);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                  static_cast<long long>(year), month, day, inDay / 3600, inDay / 60 % 60,
                  inDay % 60, static_cast<unsigned>(us / 1000 % 1000));
    return buf;
}

std::string utcNow() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would become a huge time when made
    // unsigned; it is written as 1970 instead.
    return formatUtc(us < 0 ? 0 : static_cast<uint64_t>(us));
}

std::string recordLine(const std::string& command, const std::string& channel,
                       const ExchangeBytes& bytes, uint32_t status, const std::string& timeText,
                       double durationMs) {
    // ordered_json writes the members in the order they are set here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json j;
    j["schema_version"] = kSchemaVersion;
    j["version"] = 1;  // what readers of the first recordings look for
    j["time"] = timeText;
    j["command"] = command;
    j["channel"] = channel;
    j["request"] = icctools::toHex(bytes.request);
    if (bytes.haveResponse) {
        j["response"] = icctools::toHex(bytes.response);
    } else {
        // null means that no answer came; an answer of zero bytes is an empty string.
        j["response"] = nullptr;
    }
    j["status"] = status;
    j["status_name"] = IccLibStatusName(status);
    // Rounds to whole microseconds: 1.23456 ms becomes 1234.56, then 1235, and is written as
    // 1.235. Adding 0.5 rounds correctly only because a duration is not negative.
    j["duration_ms"] = static_cast<double>(static_cast<long long>(durationMs * 1000 + 0.5)) / 1000;
    return jsonLine(j);
}

bool Recorder::record(const std::string& command, const std::string& channel,
                      const ExchangeBytes& bytes, uint32_t status, const std::string& timeText,
                      double durationMs, std::string* why) {
    std::string line = recordLine(command, channel, bytes, status, timeText, durationMs);
    return file_.write(line.data(), line.size(), why);
}

// ---- Session -------------------------------------------------------------------

// The lines the library printed at every level tell in the result's message,
// not on a line of their own above it.
void Session::addLibraryLines(Result& r) {
    const std::string& lines = trace_.alwaysText();
    if (lines.empty()) return;
    // Adds to the error when there is one, else to the note, so callers must set r.error first.
    // Text already there gets the lines in brackets behind it; an empty note becomes "the library
    // said: ...".
    std::string& to = !r.error.empty() ? r.error : r.note;
    to += to.empty() ? "the library said: " + lines : " (" + lines + ")";
}

// Opens the stub or the device and, on failure, fills r with the stage "open", the reason and,
// where one helps, a hint. The reason comes from the trace where the status alone is too coarse:
// HeciChannelOpen returns IccLibError both when there is no device and when the client is refused.
bool Session::open(Result& r) {
    trace_.begin();
    ch_ = Channel{};
    ch_.useStub = choice_.useStub ? 1 : 0;
    if (choice_.useStub) {
        r.libStatus = HeciChannelOpenStub(&ch_.handle);
    } else {
        GUID g{};
        g.Data1 = choice_.client.data1;
        g.Data2 = choice_.client.data2;
        g.Data3 = choice_.client.data3;
        for (int i = 0; i < 8; ++i) g.Data4[i] = choice_.client.data4[i];
        r.libStatus = HeciChannelOpen(&ch_.handle, &g);
    }
    if (r.libStatus == IccLibSuccess) {
        open_ = true;
        return true;
    }
    r.stage = "open";
    const std::string& t = trace_.text();
    uint32_t e = 0;
    std::string hint;
    if (choice_.useStub) {
        if (r.libStatus == IccLibPipeWaitError) {
            r.error = "the stub pipe " + stubPipePath() + " stayed busy: no turn came within 1000 ms";
        } else if (has(t, "SetNamedPipeHandleState failed")) {
            r.error = "the stub pipe " + stubPipePath() + " could not be put in message mode";
        } else {
            r.error = "cannot open the stub pipe " + stubPipePath() +
                      ": nothing serves it, or it cannot be reached";
            hint = "start iccsim to serve it";
        }
    } else if (traceValue(t, "Failed to connect", &e)) {
        r.error = "the HECI device refused to connect the firmware client " +
                  icctools::formatGuid(choice_.client) + ": " + winErrorName(e);
    } else if (traceValue(t, "Failed to open HECI device", &e)) {
        // 259 and 2 are the codes read as "no such device"; others, such as 5 for access denied,
        // mean that something else stopped the opening.
        r.error = "cannot open the HECI device (" + deviceDirectory() + "): " +
                  (e == 259 || e == 2 ? "there is none: " : "") + winErrorName(e);
#if !defined(_WIN32)
        if (e == 259 || e == 2) hint = "start iccsim --device to simulate one";
#endif
    } else {
        r.error = std::string("the channel did not open: ") + IccLibStatusName(r.libStatus);
    }
    // Comes before the hint, so that the hint ends the message, and before the handle is closed,
    // so that lines printed while closing stay out of it.
    addLibraryLines(r);
    if (!hint.empty()) {
#if !defined(_WIN32)
        hint += " (with the same XDG_RUNTIME_DIR)";
#endif
        r.error += "; " + hint;
    }
    // A device handle that opened but did not connect is still ours.
    if (ch_.handle != nullptr && ch_.handle != INVALID_HANDLE_VALUE) HeciChannelClose(ch_.handle);
    // open_ is still false here, so close() will not touch this handle and the next run() tries to
    // open afresh.
    ch_.handle = nullptr;
    return false;
}

std::string Session::close() {
    if (!open_) return std::string();
    // Cleared before the handle is closed, so even a failed close is not tried again by a later
    // call or by the destructor.
    open_ = false;
    IccLibStatus closed = HeciChannelClose(ch_.handle);
    ch_.handle = nullptr;
    if (closed == IccLibSuccess) return std::string();
    return std::string("HeciChannelClose: ") + IccLibStatusName(closed);
}

Result Session::run(Command& cmd, const Override& ov, uint32_t timeoutMs) {
    Result r;
    r.command = cmd.name();
    r.channel = choice_.useStub ? "stub" : "device";
    if (!open_ && !open(r)) return r;
    ch_.timeoutMs = timeoutMs;
    trace_.begin();
    std::string started = utcNow();
    const uint64_t startedUs = icctools::pcapng::nowUs();
    auto t0 = std::chrono::steady_clock::now();
    cmd.run(ch_, ov, r);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
    const std::string trace = trace_.text();
    ExchangeBytes bytes = parseDumps(trace);
    // The stub path dumps what it read even when the read failed: nothing
    // read then is no answer, not an empty one.
    if (r.libStatus == IccLibReceiveError && bytes.haveResponse && bytes.response.empty())
        bytes.haveResponse = false;
    // A request the library traced but kept to itself is no exchange: the
    // record and the capture hold only what went out.
    const bool unsent = requestRefusedBeforeSending(trace);
    if (recorder_ != nullptr && recorder_->isOpen() && bytes.haveRequest && !unsent &&
        recordError_.empty()) {
        std::string why;
        if (!recorder_->record(cmd.name(), r.channel, bytes, r.libStatus, started, ms, &why))
            recordError_ = "--record: " + why;
    }
    if (r.libStatus != IccLibSuccess) {
        std::string where = choice_.useStub ? "the stub pipe " + stubPipePath()
                                          : std::string("the HECI device");
        r.error = explainExchange(trace, r.libStatus, cmd.exchangeTimeout(timeoutMs), where,
                                  cmd.requestSize(), bytes.haveRequest && !unsent);
    }
    if (capture_ != nullptr && bytes.haveRequest && !unsent && captureError_.empty()) {
        std::string why;
        if (!capture_->exchange(cmd.name(), bytes, r.libStatus, startedUs, ms, trace, r.error, &why))
            captureError_ = "--pcap: " + why;
    }
    addLibraryLines(r);
    if (r.libStatus == IccLibSendError || r.libStatus == IccLibReceiveError) {
        std::string note = close();
        if (!note.empty() && r.note.empty()) r.note = note;
    }
    return r;
}

}  // namespace icctool
