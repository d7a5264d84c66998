// icctool's captures: --pcap FILE writes every exchange of the run as pcapng
// (two packets per exchange, docs/recording.md), and `icctool convert IN OUT`
// turns a --record file into a capture and a capture back into record lines.
#pragma once

#include <cstdint>
#include <string>

#include "output_file.h"
#include "session.h"

namespace icctool {

class PcapCapture {
public:
    // Opens path (emptied first) and writes the section header and the one
    // interface of the channel at once, so that a path that cannot take
    // them fails before anything is sent. False with a one-line reason.
    bool open(const std::string& path, const ChannelChoice& channel, std::string* why);
    bool isOpen() const { return file_.isOpen(); }

    // Writes the exchange's request and, if one came, its response. trace is
    // the library's text of the exchange (for the stale messages it
    // discarded), failure why the call failed ("" when it did not).
    bool exchange(const std::string& command, const ExchangeBytes& bytes, uint32_t status,
                  uint64_t startUs, double durationMs, const std::string& trace,
                  const std::string& failure, std::string* why);
    bool close(std::string* why) { return file_.close(why); }
    bool failed() const { return file_.failed(); }

private:
    icctools::OutputFile file_;
    uint8_t channel_ = 0;
};

// icctool convert IN OUT: the direction is chosen by IN's first bytes (a
// pcapng section header, or else JSON lines). Prints nothing; returns the
// exit code, and on failure the one-line reason in *error.
int convertFiles(const std::string& in, const std::string& out, std::string* error);

}  // namespace icctool
