// --replay from a capture: the packets become the same recorded exchanges
// that a JSON lines recording gives, so that replay and its mismatch modes
// work on them unchanged.
#include "pcap_capture.h"
#include "input_file.h"
#include "pcapng.h"

namespace iccsim {

bool parseCaptureRecording(const std::vector<uint8_t>& bytes,
                           std::vector<RecordedExchange>* exchanges, std::string* why) {
    namespace pc = icctools::pcapng;
    pc::Capture capture;
    std::vector<pc::Exchange> list;
    if (!pc::readCapture(bytes.data(), bytes.size(), &capture, why) ||
        !pc::exchangesOf(capture, &list, why))
        return false;
    std::vector<RecordedExchange> out;
    for (const pc::Exchange& x : list) {
        if (x.request.empty()) {
            *why = "packet " + std::to_string(x.packet) + " is a request of no bytes";
            return false;
        }
        RecordedExchange e;
        e.line = x.packet;
        e.packet = true;
        // The command icctool named, or else the one the request's bytes say.
        e.command = x.command.empty()
                        ? cmdName(describeRequest(x.request.data(), x.request.size()).cmd)
                        : icctools::unprintableEscaped(x.command);
        e.channel = x.channel == pc::Device ? "device" : "stub";
        e.request = x.request;
        e.answered = x.answered;
        e.response = x.response;
        out.push_back(std::move(e));
    }
    *exchanges = std::move(out);
    return true;
}

}  // namespace iccsim
