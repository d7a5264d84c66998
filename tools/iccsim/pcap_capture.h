// iccsim's captures: --pcap FILE writes every exchange served, on the stub
// pipe and the device, as pcapng (docs/recording.md); --replay reads one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"
#include "output_file.h"
#include "pcapng.h"
#include "replay.h"

namespace iccsim {

struct Options;

class Capture {
public:
    // Opens path (emptied first) and writes the section header and one
    // interface per channel served, so that a path that cannot take them is
    // refused at start-up. False with a one-line reason.
    bool open(const std::string& path, const Options& options, std::string* why);
    bool isOpen() const { return file_.isOpen(); }

    // A request from the client who ("pipe #1", "device #2"), with what the
    // simulator made of it and the notes the log got.
    void request(const std::string& who, const uint8_t* bytes, size_t size, const Outcome& o,
                 const std::vector<std::string>& notes);
    // The answer now sent to who.
    void answer(const std::string& who, const std::vector<uint8_t>& response);

    // Whether a write failed (logged once; nothing is written after it).
    bool failed() const { return failed_; }
    bool close();

private:
    void write(const std::vector<uint8_t>& bytes);

    icctools::OutputFile file_;
    bool failed_ = false;
    int interface_[2] = {-1, -1};
    uint64_t requestUs_[2] = {0, 0};
    std::string answerNote_[2];
};

// An exchange of a capture (pcapng) as the exchange of a recording, as a
// JSON line gives it. False with a reason naming the packet.
bool fromCaptureExchange(const icctools::pcapng::Exchange& exchange, RecordedExchange* recorded,
                         std::string* why);

}  // namespace iccsim
