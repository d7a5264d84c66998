// --replay from a capture: each exchange of the packets becomes the same
// recorded exchange that a JSON lines recording gives, so that replay and
// its mismatch modes work on them unchanged.
#include "pcap_capture.h"
#include "input_file.h"
#include "pcapng.h"

namespace iccsim {

bool fromCaptureExchange(const icctools::pcapng::Exchange& x, RecordedExchange* e,
                         std::string* why) {
    namespace pc = icctools::pcapng;
    if (x.request.empty()) {
        *why = "packet " + std::to_string(x.packet) + " is a request of no bytes";
        return false;
    }
    RecordedExchange out;
    out.line = x.packet;
    out.packet = true;
    // The command icctool named, or else the one the request's bytes say.
    out.command = x.command.empty()
                      ? cmdName(describeRequest(x.request.data(), x.request.size()).cmd)
                      : icctools::unprintableEscaped(x.command);
    out.channel = x.channel == pc::Device ? "device" : "stub";
    out.request = x.request;
    out.answered = x.answered;
    out.response = x.response;
    *e = std::move(out);
    return true;
}

}  // namespace iccsim
