/*
 * Appends one packet per request and one per answer to a pcapng file while the simulator serves,
 * after open has written the section header and the interface blocks. The two packets of an
 * exchange are tied together per channel: request stores its time and any fault note, and answer
 * takes both, so an answer has to be written before the next request on the same channel. A
 * channel without an interface is passed over. The first write that fails is logged and ends the
 * capture, while serving goes on.
 */
#include "pcap_capture.h"

#include <cstdlib>

#include "../../include/iccheci.h"
#include "input_file.h"
#include "pcapng.h"
#include "server.h"

namespace iccsim {

namespace pc = icctools::pcapng;

namespace {

const char kToolName[] = "iccsim " ICCHECI_VERSION_STRING;

// The tag's prefix alone decides: "device #2" gives Device, and anything else, such as "pipe #1",
// gives Stub.
uint8_t channelOf(const std::string& who) {
    return who.compare(0, 6, "device") == 0 ? pc::Device : pc::Stub;
}

std::string pipeDescription() {
#if defined(_WIN32)
    return "\\\\.\\pipe\\heci";
#else
    const char* d = std::getenv("XDG_RUNTIME_DIR");
    return icctools::quoteEscaped(std::string(d != nullptr && d[0] != '\0' ? d : "/tmp") + "/heci");
#endif
}

std::string deviceDescription(const std::string& name) {
    const char* d = std::getenv("XDG_RUNTIME_DIR");
    return icctools::quoteEscaped(std::string(d != nullptr && d[0] != '\0' ? d : "/tmp") +
                                  "/heci-devices/{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}/" + name);
}

}  // namespace

bool Capture::open(const std::string& path, const Options& options, std::string* why) {
    if (!file_.open(path, icctools::OutputFile::EmptiedInPlace, why)) return false;
    std::vector<uint8_t> head = pc::sectionHeader(kToolName);
    // A packet refers to its interface by the position of the description block in the section, so
    // numbers are given in the order the blocks are appended. With the device alone served it gets
    // 0, and the stub's entry stays -1.
    int next = 0;
    if (options.pipe) {
        interface_[pc::Stub] = next++;
        auto idb = pc::interfaceDescription(
            "iccsim:stub", std::string(kToolName) + ": the stub pipe " + pipeDescription());
        head.insert(head.end(), idb.begin(), idb.end());
    }
    if (options.device) {
        interface_[pc::Device] = next++;
        auto idb = pc::interfaceDescription(
            "iccsim:device",
            std::string(kToolName) + ": the HECI device " + deviceDescription(options.deviceName));
        head.insert(head.end(), idb.begin(), idb.end());
    }
    if (file_.write(head.data(), head.size(), why)) return true;
    std::string ignored;
    // The reason for a failed close is dropped so that *why keeps the one from the write.
    file_.close(&ignored);
    return false;
}

void Capture::write(const std::vector<uint8_t>& bytes) {
    if (failed_ || !file_.isOpen()) return;
    std::string why;
    if (file_.write(bytes.data(), bytes.size(), &why)) return;
    failed_ = true;
    logLine("", "--pcap: " + why + "; nothing more is captured");
}

void Capture::request(const std::string& who, const uint8_t* bytes, size_t size,
                      const Outcome& o, const std::vector<std::string>& notes) {
    const uint8_t ch = channelOf(who);
    if (interface_[ch] < 0) return;
    const uint64_t now = pc::nowUs();
    requestUs_[ch] = now;
    pc::PseudoHeader ph;
    ph.channel = ch;
    std::string comment;
    for (const std::string& n : notes) comment += (comment.empty() ? "" : "\n") + n;
    auto add = [&](const std::string& line) { comment += (comment.empty() ? "" : "\n") + line; };
    const std::string fault = o.faultText.empty() ? "" : " (fault " + o.faultText + ")";
    if (o.hangup) {
        add("no answer: the connection was closed" + fault);
    } else if (!o.answer) {
        add("no answer" + (fault.empty() ? std::string(": ") + o.summary : fault));
    }
    if (o.hangup || !o.answer) ph.flags = pc::kFlagNoResponse;
    // Cleared for each request, or a note left by an earlier exchange that never reached answer
    // would be put on this one's answer.
    answerNote_[ch].clear();
    if (o.answer && !o.hangup && !o.faultText.empty())
        answerNote_[ch] = o.delayMs > 0 ? "answered after " + std::to_string(o.delayMs) +
                                              " ms" + fault
                                        : "answer altered" + fault;
    write(pc::packet(static_cast<uint32_t>(interface_[ch]), now, ph, bytes, size, comment));
}

void Capture::answer(const std::string& who, const std::vector<uint8_t>& response) {
    const uint8_t ch = channelOf(who);
    if (interface_[ch] < 0) return;
    const uint64_t now = pc::nowUs();
    pc::PseudoHeader ph;
    ph.direction = pc::Response;
    ph.channel = ch;
    // A clock that has not moved forward gives 0 instead of wrapping round, and the 32-bit field
    // is held at its maximum, about 71 minutes.
    const uint64_t took = now > requestUs_[ch] ? now - requestUs_[ch] : 0;
    ph.durationUs = took > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(took);
    write(pc::packet(static_cast<uint32_t>(interface_[ch]), now, ph, response.data(),
                     response.size(), answerNote_[ch]));
    answerNote_[ch].clear();
}

bool Capture::close() {
    std::string why;
    // A file that is already closed, or was never opened, counts as success unless a write failed
    // before.
    if (!file_.isOpen()) return !failed_;
    if (!file_.close(&why) && !failed_) {
        failed_ = true;
        logLine("", "--pcap: " + why);
    }
    return !failed_;
}

}  // namespace iccsim
