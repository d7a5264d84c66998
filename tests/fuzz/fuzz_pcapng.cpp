// Fuzz target: the pcapng reader of icctool convert and iccsim --replay
// (tools/common/pcapng.*), on captures taken from the input. A capture comes
// from outside: whatever the bytes, the reader must refuse or read without
// touching memory it should not (the sanitizers), and what it reads must
// survive the writer: the exchanges, written out again as a capture and read
// back, are the same exchanges.
#include <cstdlib>
#include <vector>

#include "pcapng.h"

namespace pc = icctools::pcapng;

namespace {

bool same(const pc::Exchange& a, const pc::Exchange& b) {
    return a.channel == b.channel && a.command == b.command && a.startUs == b.startUs &&
           a.request == b.request && a.answered == b.answered && a.response == b.response &&
           a.libStatus == b.libStatus && a.durationUs == b.durationUs;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& block) {
    out.insert(out.end(), block.begin(), block.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pc::Capture capture;
    std::string why;
    if (!pc::readCapture(data, size, &capture, &why)) return 0;
    for (const pc::Packet& p : capture.packets) {
        if (p.iface >= capture.interfaces.size() || p.data.size() > size) std::abort();
    }
    std::vector<pc::Exchange> list;
    if (!pc::exchangesOf(capture, &list, &why)) return 0;

    std::vector<uint8_t> again = pc::sectionHeader("fuzz");
    append(again, pc::interfaceDescription("stub", ""));
    append(again, pc::interfaceDescription("device", ""));
    for (const pc::Exchange& x : list) {
        if (x.request.size() > pc::kMaxMessage || x.response.size() > pc::kMaxMessage) return 0;
        pc::PseudoHeader q;
        q.channel = x.channel;
        if (!x.answered) {
            q.flags = pc::kFlagNoResponse;
            q.libStatus = x.libStatus;
            q.durationUs = x.durationUs;
        }
        append(again, pc::packet(x.channel, x.startUs, q, x.request.data(), x.request.size(),
                                 x.command.empty() ? "" : "icctool " + x.command));
        if (x.answered) {
            pc::PseudoHeader r = q;
            r.direction = pc::Response;
            r.libStatus = x.libStatus;
            r.durationUs = x.durationUs;
            append(again, pc::packet(x.channel, x.startUs, r, x.response.data(),
                                     x.response.size(), ""));
        }
    }
    pc::Capture back;
    std::vector<pc::Exchange> backList;
    if (!pc::readCapture(again.data(), again.size(), &back, &why) ||
        !pc::exchangesOf(back, &backList, &why) || backList.size() != list.size())
        std::abort();
    for (size_t i = 0; i < list.size(); ++i)
        if (!same(list[i], backList[i])) std::abort();
    return 0;
}
