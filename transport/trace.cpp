#include "trace.h"

#include <cstdio>
#include <cstring>

#include "iccheci.h"
#include "sys.h"

namespace icc {

std::atomic<uint8_t> verbosity{0};

namespace {

struct Sink {
    IccTraceSink fn;
    void* context;
};
Sink sinkSlots[2];
std::atomic<const Sink*> activeSink{nullptr};
std::atomic<unsigned> sinkGeneration{0};

// Every trace text goes out here: to the host's sink if one is set, else to
// standard output.
void emit(const char* text, size_t length) {
    const Sink* sink = activeSink.load(std::memory_order_acquire);
    if (sink != nullptr)
        sink->fn(sink->context, text, static_cast<uint32_t>(length));
    else
        sys::calls().WriteOut(text, length);
}

// Collects output on the stack and writes it in as few calls as it can.
class Out {
public:
    ~Out() { flush(); }
    void add(const char* text, size_t length) {
        while (length > 0) {
            size_t room = sizeof(buf_) - used_;
            if (room == 0) {
                flush();
                room = sizeof(buf_);
            }
            size_t n = length < room ? length : room;
            std::memcpy(buf_ + used_, text, n);
            used_ += n;
            text += n;
            length -= n;
        }
    }
    void add(const char* text) { add(text, std::strlen(text)); }
    void hexByte(uint8_t b) {
        static const char digits[] = "0123456789abcdef";
        const char cell[3] = {digits[b >> 4], digits[b & 15], ' '};
        add(cell, 3);
    }
    void flush() {
        if (used_ > 0) emit(buf_, used_);
        used_ = 0;
    }

private:
    char buf_[8192];
    size_t used_ = 0;
};

}  // namespace

namespace {

void dumpWith(const char* format, const char* func, const uint8_t* bytes, uint32_t count) {
    char head[160];
    int n = std::snprintf(head, sizeof(head), format, func, static_cast<int>(count));
    Out out;
    out.add(head, n > 0 ? static_cast<size_t>(n) : 0);
    for (uint32_t i = 0; i < count; ++i) out.hexByte(bytes[i]);
    out.add("\n\n", 2);
}

}  // namespace

void traceDump(const char* func, bool isRequest, const uint8_t* bytes, uint32_t count) {
    if (traceLevel() < 1) return;
    dumpWith(isRequest ? "Func: %s() is going to send [%d] bytes of request:\n\n"
                       : "Func: %s() received [%d] bytes of response:\n\n",
             func, bytes, count);
}

void traceDiscarded(const char* func, const uint8_t* bytes, uint32_t count) {
    if (traceLevel() < 1) return;
    dumpWith("Func: %s() discarded [%d] bytes of a stale message:\n\n", func, bytes, count);
}

void traceStep(const char* func, const char* text) {
    if (traceLevel() < 2) return;
    char line[256];
    int n = std::snprintf(line, sizeof(line), "[%s] %s[%s] \n", func, text, func);
    if (n > 0) emit(line, static_cast<size_t>(n) < sizeof(line) ? n : sizeof(line) - 1);
}

void traceValue(const char* func, const char* text, uint32_t value) {
    if (traceLevel() < 2) return;
    char line[256];
    int n = std::snprintf(line, sizeof(line), "[%s] %s [0x%X]\n", func, text, value);
    if (n > 0) emit(line, static_cast<size_t>(n) < sizeof(line) ? n : sizeof(line) - 1);
}

void traceAlways(const char* line) { emit(line, std::strlen(line)); }

}  // namespace icc

extern "C" void ICC_CDECL IccSetTraceSink(IccTraceSink sink, void* context) {
    using namespace icc;
    if (sink == nullptr) {
        activeSink.store(nullptr, std::memory_order_release);
        return;
    }
    Sink& slot = sinkSlots[sinkGeneration.fetch_add(1) & 1];
    slot.fn = sink;
    slot.context = context;
    activeSink.store(&slot, std::memory_order_release);
}
