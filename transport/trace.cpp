#include "trace.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "iccheci.h"
#include "sys.h"

// The dump's wide paths: x86 with 128- or 256-bit byte shuffles, chosen at
// run time. Not on 64-bit Windows, whose compilers cannot keep 256-bit values
// on the stack aligned.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN64)
#define ICC_TRACE_WIDE 1
#include <immintrin.h>
// A 32-bit Windows caller may enter with the stack aligned to 4 bytes only:
// the wide paths align it themselves, should they ever keep vectors there.
#if defined(_WIN32)
#define ICC_ALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define ICC_ALIGN_STACK
#endif
#endif

namespace icc {

std::atomic<uint8_t> verbosity{0};

namespace {

// ---- Where the text goes --------------------------------------------------
//
// A host's sink lives in one of a fixed number of slots; `active` points at
// the slot in force, or is null for standard output. A slot's pair is written
// only while no one can call it, and `active` then swaps the whole pair at
// once. A caller of a sink counts itself into the slot's `inFlight` first and
// checks that the slot is still the active one; the setter swaps `active`
// first and then waits for the old slot's count to fall to zero. Both sides
// use sequentially consistent operations, so at least one of them sees the
// other: either the caller sees the new slot and lets the old one go, or the
// setter sees the caller and waits for its call to return. The trace path
// takes no lock and allocates nothing.
//
// A setter called from inside a sink cannot wait: the slot it replaces is
// left "orphaned", and any later setter frees it once its calls have ended.
// Such a setter may also take back an orphaned slot whose calls under way
// are all its own thread's (the sink calls it is nested in): those calls
// have read the slot's pair already, and no other thread is in it. So a
// thread that replaces the sink from inside sinks, however deep, needs no
// more than two slots of its own. It finds none only while the other slots
// are held by sinks still running on other threads; it then fails at once
// and leaves the sink as it was.

enum SlotState : uint8_t {
    kFree,      // may be claimed by a setter
    kClaimed,   // a setter is filling it in, or it is the active slot
    kDraining,  // replaced; its setter waits for the calls under way
    kOrphaned,  // replaced from inside a sink; any setter frees it once drained
};

struct SinkSlot {
    IccTraceSink fn = nullptr;
    void* context = nullptr;
    std::atomic<uint32_t> inFlight{0};
    std::atomic<uint8_t> state{kFree};
};

// One slot is active; the others let a new pair be filled in while calls of
// replaced ones end on other threads.
constexpr int kSinkSlots = 16;
SinkSlot sinkSlots[kSinkSlots];
std::atomic<SinkSlot*> activeSink{nullptr};

// How many sink calls the current thread is inside, in all and per slot.
thread_local uint32_t sinkDepth = 0;
thread_local uint32_t ownCalls[kSinkSlots] = {};

int indexOf(const SinkSlot* slot) { return static_cast<int>(slot - sinkSlots); }

// Every trace text goes out here: to the host's sink if one is set, else to
// standard output through the seam.
void emit(const char* text, size_t length) {
    SinkSlot* slot = activeSink.load(std::memory_order_acquire);
    while (slot != nullptr) {
        slot->inFlight.fetch_add(1, std::memory_order_seq_cst);
        if (activeSink.load(std::memory_order_seq_cst) == slot) {
            const int index = indexOf(slot);
            ++sinkDepth;
            ++ownCalls[index];
            slot->fn(slot->context, text, static_cast<uint32_t>(length));
            --ownCalls[index];
            --sinkDepth;
            slot->inFlight.fetch_sub(1, std::memory_order_release);
            return;
        }
        // Swapped in between: this slot is on its way out; take the new one.
        slot->inFlight.fetch_sub(1, std::memory_order_release);
        slot = activeSink.load(std::memory_order_acquire);
    }
    sys::calls().WriteOut(text, length);
}

bool drained(SinkSlot& slot) { return slot.inFlight.load(std::memory_order_seq_cst) == 0; }

// Frees the slots replaced from inside a sink whose calls have all ended, and
// claims a free slot; inside a sink, also an orphaned slot that only this
// thread's own calls are in. Null when there is none.
SinkSlot* tryClaimSlot() {
    for (SinkSlot& slot : sinkSlots) {
        uint8_t expected = kOrphaned;
        if (slot.state.load(std::memory_order_acquire) == kOrphaned && drained(slot))
            slot.state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel);
    }
    for (SinkSlot& slot : sinkSlots) {
        uint8_t expected = kFree;
        if (slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel))
            return &slot;
    }
    if (sinkDepth == 0) return nullptr;
    for (SinkSlot& slot : sinkSlots) {
        const uint32_t own = ownCalls[indexOf(&slot)];
        if (own == 0) continue;
        uint8_t expected = kOrphaned;
        if (!slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_seq_cst))
            continue;
        // A caller on another thread that counts itself in from now on finds
        // the slot not active and leaves it without reading its pair, until
        // the new pair is in force.
        if (slot.inFlight.load(std::memory_order_seq_cst) == own) return &slot;
        slot.state.store(kOrphaned, std::memory_order_release);
    }
    return nullptr;
}

// ---- Formatting ------------------------------------------------------------

// "00 " to "ff ", each in a 4-byte cell so that one fixed-size store writes it;
// the fourth byte is overwritten by the next cell or by what follows the dump.
struct HexCells {
    char cell[256][4];
    constexpr HexCells() : cell() {
        const char digits[] = "0123456789abcdef";
        for (int b = 0; b < 256; ++b) {
            cell[b][0] = digits[b >> 4];
            cell[b][1] = digits[b & 15];
            cell[b][2] = ' ';
            cell[b][3] = '\0';
        }
    }
};
constexpr HexCells kHexCells;

// The longest dump written in one piece: the device exchange's whole receive
// buffer, and more than any command sends or takes back. A direct caller of
// HeciSendAndReceive may name more bytes; that dump goes out in pieces of
// this many bytes each, in order.
constexpr uint32_t kDumpPieceBytes = 4096;
// Function names are the library's own, so the first line has a fixed bound.
constexpr size_t kDumpHeadMax = 128;
// The cells write one byte past their three, hence the last 1.
constexpr size_t kDumpTextMax = kDumpHeadMax + 3 * size_t{kDumpPieceBytes} + 2 + 1;

char* put(char* at, const char* text, size_t length) {
    std::memcpy(at, text, length);
    return at + length;
}

// The count as printf's "%d" prints it as a signed 32-bit value: at most
// kDecimalMax characters.
constexpr size_t kDecimalMax = 11;
char* putDecimal(char* at, uint32_t count) {
    int32_t value = static_cast<int32_t>(count);
    uint32_t magnitude = value < 0 ? 0u - count : count;
    if (value < 0) *at++ = '-';
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

// The cells of count bytes, one fixed-size store each.
char* putHexCells(char* at, const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(at, kHexCells.cell[bytes[i]], 4);
        at += 3;
    }
    return at;
}

#if defined(ICC_TRACE_WIDE)
// The wide paths turn 16 bytes into 48 characters per 128-bit lane: the two
// digits of each byte are looked up in a 16-entry table, paired, and spread
// over three characters with the spaces put in. Pairs p0 hold the digits of
// bytes 0-7 of a lane, p1 of bytes 8-15; o0, o1 and o2 are its characters
// 0-15, 16-31 and 32-47. The 256-bit path gives each pattern twice, once per
// lane.
constexpr char Z = -128;  // a shuffle index that yields 0
#define ICC_DIGITS '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'
#define ICC_O0_FROM_0 0, 1, Z, 2, 3, Z, 4, 5, Z, 6, 7, Z, 8, 9, Z, 10
#define ICC_O1_FROM_0 11, Z, 12, 13, Z, 14, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z
#define ICC_O1_FROM_1 Z, Z, Z, Z, Z, Z, Z, Z, 0, 1, Z, 2, 3, Z, 4, 5
#define ICC_O2_FROM_1 Z, 6, 7, Z, 8, 9, Z, 10, 11, Z, 12, 13, Z, 14, 15, Z
#define ICC_O0_SPACES 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0
#define ICC_O1_SPACES 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0
#define ICC_O2_SPACES ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' '

// count bytes, a multiple of 32, with the 256-bit byte shuffles.
__attribute__((target("avx2"))) ICC_ALIGN_STACK char* putHex32(char* at,
                                                               const uint8_t* bytes,
                                                               uint32_t count) {
#define ICC_TWICE(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)
    const __m256i digits = ICC_TWICE(ICC_DIGITS);
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i o0From0 = ICC_TWICE(ICC_O0_FROM_0);
    const __m256i o1From0 = ICC_TWICE(ICC_O1_FROM_0);
    const __m256i o1From1 = ICC_TWICE(ICC_O1_FROM_1);
    const __m256i o2From1 = ICC_TWICE(ICC_O2_FROM_1);
    const __m256i o0Spaces = ICC_TWICE(ICC_O0_SPACES);
    const __m256i o1Spaces = ICC_TWICE(ICC_O1_SPACES);
    const __m256i o2Spaces = ICC_TWICE(ICC_O2_SPACES);
#undef ICC_TWICE
    for (uint32_t i = 0; i < count; i += 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        __m256i hi = _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(x, 4), low));
        __m256i lo = _mm256_shuffle_epi8(digits, _mm256_and_si256(x, low));
        __m256i p0 = _mm256_unpacklo_epi8(hi, lo);
        __m256i p1 = _mm256_unpackhi_epi8(hi, lo);
        __m256i o0 = _mm256_or_si256(_mm256_shuffle_epi8(p0, o0From0), o0Spaces);
        __m256i o1 = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(p0, o1From0), _mm256_shuffle_epi8(p1, o1From1)),
            o1Spaces);
        __m256i o2 = _mm256_or_si256(_mm256_shuffle_epi8(p1, o2From1), o2Spaces);
        // Lower lane: characters 0-47; upper lane: 48-95.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at),
                            _mm256_permute2x128_si256(o0, o1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 32),
                            _mm256_permute2x128_si256(o2, o0, 0x30));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 64),
                            _mm256_permute2x128_si256(o1, o2, 0x31));
        at += 96;
    }
    return at;
}

// count bytes, a multiple of 16, with the 128-bit byte shuffles.
__attribute__((target("ssse3"))) ICC_ALIGN_STACK char* putHex16(char* at,
                                                                const uint8_t* bytes,
                                                                uint32_t count) {
    const __m128i digits = _mm_setr_epi8(ICC_DIGITS);
    const __m128i low = _mm_set1_epi8(0x0f);
    const __m128i o0From0 = _mm_setr_epi8(ICC_O0_FROM_0);
    const __m128i o1From0 = _mm_setr_epi8(ICC_O1_FROM_0);
    const __m128i o1From1 = _mm_setr_epi8(ICC_O1_FROM_1);
    const __m128i o2From1 = _mm_setr_epi8(ICC_O2_FROM_1);
    const __m128i o0Spaces = _mm_setr_epi8(ICC_O0_SPACES);
    const __m128i o1Spaces = _mm_setr_epi8(ICC_O1_SPACES);
    const __m128i o2Spaces = _mm_setr_epi8(ICC_O2_SPACES);
    for (uint32_t i = 0; i < count; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        __m128i hi = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(x, 4), low));
        __m128i lo = _mm_shuffle_epi8(digits, _mm_and_si128(x, low));
        __m128i p0 = _mm_unpacklo_epi8(hi, lo);
        __m128i p1 = _mm_unpackhi_epi8(hi, lo);
        __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(p0, o0From0), o0Spaces);
        __m128i o1 = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(p0, o1From0), _mm_shuffle_epi8(p1, o1From1)), o1Spaces);
        __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(p1, o2From1), o2Spaces);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), o0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16), o1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 32), o2);
        at += 48;
    }
    return at;
}
#undef ICC_DIGITS
#undef ICC_O0_FROM_0
#undef ICC_O1_FROM_0
#undef ICC_O1_FROM_1
#undef ICC_O2_FROM_1
#undef ICC_O0_SPACES
#undef ICC_O1_SPACES
#undef ICC_O2_SPACES
#endif

// "%02x " for each byte, written straight into the buffer: blocks of 32
// bytes with the 256-bit shuffles, then of 16 with the 128-bit ones, where
// the processor has them; the rest from the table.
char* putHex(char* at, const uint8_t* bytes, uint32_t count) {
    uint32_t done = 0;
#if defined(ICC_TRACE_WIDE)
    if (count >= 32 && __builtin_cpu_supports("avx2")) {
        done = count & ~31u;
        at = putHex32(at, bytes, done);
    }
    if (count - done >= 16 && __builtin_cpu_supports("ssse3")) {
        uint32_t n = (count - done) & ~15u;
        at = putHex16(at, bytes + done, n);
        done += n;
    }
#endif
    return putHexCells(at, bytes + done, count - done);
}

// "Func: <func><before><count><after>", the bytes as "%02x ", and a blank
// line: one piece for up to kDumpPieceBytes bytes.
void dumpWith(const char* func, const char* before, const char* after, const uint8_t* bytes,
              uint32_t count) {
    char text[kDumpTextMax];
    char* at = text;
    // The head is cut to kDumpHeadMax, at the name: names that long would be
    // a fault of the library's own.
    const size_t beforeLength = std::strlen(before), afterLength = std::strlen(after);
    const size_t fixedLength = 6 + beforeLength + kDecimalMax + afterLength;
    size_t funcLength = std::strlen(func);
    if (fixedLength > kDumpHeadMax) funcLength = 0;
    else if (funcLength > kDumpHeadMax - fixedLength) funcLength = kDumpHeadMax - fixedLength;
    at = put(at, "Func: ", 6);
    at = put(at, func, funcLength);
    at = put(at, before, beforeLength);
    at = putDecimal(at, count);
    at = put(at, after, afterLength);
    for (;;) {
        uint32_t n = count < kDumpPieceBytes ? count : kDumpPieceBytes;
        at = putHex(at, bytes, n);
        bytes += n;
        count -= n;
        if (count == 0) break;
        emit(text, static_cast<size_t>(at - text));
        at = text;
    }
    at = put(at, "\n\n", 2);
    emit(text, static_cast<size_t>(at - text));
}

}  // namespace

void traceDump(const char* func, bool isRequest, const uint8_t* bytes, uint32_t count) {
    if (traceLevel() < 1) return;
    if (isRequest)
        dumpWith(func, "() is going to send [", "] bytes of request:\n\n", bytes, count);
    else
        dumpWith(func, "() received [", "] bytes of response:\n\n", bytes, count);
}

void traceDiscarded(const char* func, const uint8_t* bytes, uint32_t count) {
    if (traceLevel() < 1) return;
    dumpWith(func, "() discarded [", "] bytes of a stale message:\n\n", bytes, count);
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

extern "C" IccLibStatus ICC_CDECL IccSetTraceSink(IccTraceSink sink, void* context) {
    using namespace icc;
    SinkSlot* fresh = nullptr;
    if (sink != nullptr) {
        fresh = tryClaimSlot();
        // Outside a sink every slot in use comes free as the calls of
        // replaced sinks on other threads return: wait for one, as for the
        // old sink's calls below. Inside a sink that wait could be for this
        // very call: refuse instead.
        while (fresh == nullptr) {
            if (sinkDepth > 0) return IccLibError;
            std::this_thread::yield();
            fresh = tryClaimSlot();
        }
        fresh->fn = sink;
        fresh->context = context;
    }
    SinkSlot* old = activeSink.exchange(fresh, std::memory_order_seq_cst);
    if (old == nullptr) return IccLibSuccess;
    if (sinkDepth > 0) {
        // Inside a sink call (perhaps of the very sink replaced): waiting for
        // the old sink's calls to end would wait for this one. The slot is
        // freed by a later setter once its calls have ended, or taken back
        // by a setter on this thread while only its calls are in it.
        old->state.store(kOrphaned, std::memory_order_release);
        return IccLibSuccess;
    }
    old->state.store(kDraining, std::memory_order_relaxed);
    while (!drained(*old)) std::this_thread::yield();
    old->state.store(kFree, std::memory_order_release);
    return IccLibSuccess;
}
