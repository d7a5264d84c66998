/*
 * Implements the subcommands of icctool, each of which turns its arguments into one library call
 * and puts the outcome in a Result. define ties option texts to members, prepare parses and checks
 * those texts and opens an output file, run sends and fills the Result, and reset brings the
 * option texts back to their defaults. This order is needed: the length methods and run use what
 * prepare stored, and option texts keep their old values when an option is not given. A bad value
 * is thrown as UsageError from prepare, before anything is sent; what fails later is noted in the
 * Result.
 */
#include "commands.h"

#include "input_file.h"
#include "output_file.h"
#include "text.h"

namespace icctool {

using icctools::getU32;

// Turns an option's text into a number of 0 to max, or throws with what in front of the reason.
// max may not exceed 0xFFFFFFFF, or the cast would cut the value; for a narrower target the caller
// passes a max that fits, such as 255 before a cast to uint8_t.
uint32_t parseArg(const std::string& what, const std::string& text, uint64_t max) {
    uint64_t v = 0;
    std::string why;
    if (!icctools::parseNumber(text, max, &v, &why)) throw UsageError(what + ": " + why);
    return static_cast<uint32_t>(v);
}

namespace {

// The length field of a block has 11 bits, so it gives at most 2047 bytes, which fits this buffer.
constexpr uint32_t kBuffer = 4096;  // room for any block the library can move
// The largest block a request can carry: the 2048-byte message less the
// header and the word in front of the block.
constexpr size_t kMaxBlockFile = IccMessageBufferSize - IccMessageHeaderSize - 4;

// A length-prefixed block given as --hex or --file. Its leading word's
// BlockLength must be its length.
struct BlockInput {
    std::string hex;
    std::string file;
    // Taken from the option's count, not from the text, so --file with an empty name is still
    // tried as a file.
    bool fileGiven = false;
    std::vector<uint8_t> bytes;

    // CLI11 keeps references to hex and file and writes to them when it parses, so this object
    // must stay where it is once define has run. The options exclude each other, so prepare sees
    // at most one of them.
    void define(CLI::App* sub, const char* what) {
        auto* h = sub->add_option("--hex", hex,
                                  std::string(what) +
                                      " as hex bytes, leading word first (bits 0-10 of the "
                                      "little-endian leading word give the block's length)")
                      ->type_name("HEX");
        auto* f = sub->add_option("--file", file,
                                  std::string(what) + " from a binary file (a regular file of at "
                                                      "most " + std::to_string(kMaxBlockFile) +
                                      " bytes)")
                      ->type_name("FILE");
        h->excludes(f);
        f->excludes(h);
        fileOpt_ = f;
    }
    void prepare(const std::string& cmd) {
        fileGiven = fileOpt_ != nullptr && fileOpt_->count() > 0;
        std::string source;
        if (fileGiven) {
            std::string why;
            if (!icctools::readInputFile(file, kMaxBlockFile, &bytes, &why))
                throw UsageError(cmd + ": --file: " + why);
            source = "block file " + icctools::quoteEscaped(file);
        } else if (!hex.empty()) {
            std::string why;
            if (!icctools::parseHex(hex, &bytes, &why)) throw UsageError(cmd + ": --hex: " + why);
            source = "block";
        } else {
            // --hex with an empty text is not told apart from no --hex, and ends here as well.
            throw UsageError(cmd + ": give the block with --hex or --file");
        }
        if (bytes.size() < 4)
            throw UsageError(cmd + ": " + source + " is " + std::to_string(bytes.size()) +
                             " bytes long; a block starts with a 4-byte leading word");
        uint32_t bl = icctools::blockLength(bytes.data());
        // The leading word must not claim more bytes than were given, since the write commands
        // pass the block on without a length. "08000000 aabbccdd" is 8 bytes and says 8; with
        // "0c000000" in front the same 8 bytes would claim 12 and are refused.
        if (bl != bytes.size())
            throw UsageError(cmd + ": " + source + " is " + std::to_string(bytes.size()) +
                             " bytes long, but its leading word gives a length of " +
                             std::to_string(bl));
    }

    void reset() {
        hex.clear();
        file.clear();
        fileGiven = false;
        bytes.clear();
    }

private:
    CLI::Option* fileOpt_ = nullptr;
};

// A file named by --out: opened before anything is sent, so that a path that
// cannot be written is a usage error, and written once the block is there.
struct OutFile {
    std::string path;
    CLI::Option* opt = nullptr;
    icctools::OutputFile file;

    void define(CLI::App* sub, const char* what) {
        opt = sub->add_option("--out", path, what)->type_name("FILE");
    }
    void prepare(const std::string& cmd) {
        // Without --out the file stays closed, and write then returns at once, so run can call it
        // in any case.
        if (opt == nullptr || opt->count() == 0) return;
        std::string why;
        if (!file.open(path, icctools::OutputFile::ReplaceOnWrite, &why))
            throw UsageError(cmd + ": --out: " + why);
    }
    // Closes a file opened but not written: one that open created goes again.
    void reset() {
        path.clear();
        std::string why;
        // Still open, for instance, when prepare opened it and run returned before write. The
        // result of this close is ignored.
        if (file.isOpen()) (void)file.close(&why);
    }
    void write(const uint8_t* p, size_t n, Result& r) {
        if (!file.isOpen()) return;
        std::string why;
        // The note is given only after both the write and the close worked, since a close can
        // still report an error. A failure is added to fileErrors and not thrown: the exchange has
        // already taken place, and the rest of its result is kept.
        if (file.write(p, n, &why) && file.close(&why)) {
            r.note = "written to " + icctools::quoteEscaped(path);
            return;
        }
        r.fileErrors.push_back("--out: " + why);
    }
};

// Only whole words are taken: 10 bytes give two words, and the last 2 bytes are left out.
std::vector<uint32_t> wordsOf(const uint8_t* p, size_t n) {
    std::vector<uint32_t> w;
    for (size_t i = 0; i + 4 <= n; i += 4) w.push_back(getU32(p + i));
    return w;
}

// Sets the firmware status of a command that reports one.
void verdict(Result& r, IccLibStatus st, uint32_t icc) {
    // refused means that the call worked and the firmware said no. When the library itself failed,
    // refused is false whatever icc holds, so the two kinds of failure stay apart.
    r.libStatus = st;
    r.hasIccStatus = true;
    r.iccStatus = icc;
    r.refused = st == IccLibSuccess && icc != 0;
}

// ---- Profiles -------------------------------------------------------------

class GetProfile : public Command {
public:
    // The true handed to Command goes with a run that passes ov on to the library; the classes
    // whose run leaves its Override unnamed hand over false.
    GetProfile()
        : Command("get-profile", "Read the selected profile (IccHeciGetProfileCmd)", true,
                  IccCmdGetProfile) {}
    void define(CLI::App*) override {}
    void run(const Channel& ch, const Override& ov, Result& r) override {
        uint8_t byte = 0, profile = 0, flag = 0, nibble = 0;
        uint32_t icc = 0;
        IccLibStatus st = IccHeciGetProfileCmd(ch.useStub, ch.handle, ch.timeoutMs, ov.on,
                                               ov.apiVersion, ov.command, ov.bufferLength, &byte,
                                               &profile, &flag, &nibble, &icc);
        verdict(r, st, icc);
        // The four values start at 0 and are shown only after success on both levels, so a failed
        // read cannot be mistaken for profile 0.
        if (st != IccLibSuccess || icc != 0) return;
        r.hex8("profile_byte", byte);
        r.dec("profile", profile);
        r.dec("profile_flag", flag);
        r.dec("profile_nibble", nibble);
    }
};

class SetProfile : public Command {
public:
    SetProfile()
        : Command("set-profile", "Select a profile (IccHeciSetProfileCmd)", true, IccCmdSetProfile) {}
    uint32_t bodyLength() const override { return 4; }
    void define(CLI::App* sub) override {
        sub->add_option("PROFILE", arg_, "Profile number, 0-15")->type_name("PROFILE")->required();
    }
    void prepare() override { profile_ = static_cast<uint8_t>(parseArg("PROFILE", arg_, 15)); }
    void reset() override { arg_.clear(); }
    void run(const Channel& ch, const Override& ov, Result& r) override {
        uint32_t icc = 0;
        IccLibStatus st = IccHeciSetProfileCmd(ch.useStub, ch.handle, ch.timeoutMs, ov.on,
                                               ov.apiVersion, ov.command, ov.bufferLength,
                                               profile_, &icc);
        verdict(r, st, icc);
        r.dec("profile", profile_);
    }

private:
    std::string arg_;
    uint8_t profile_ = 0;
};

// ---- Clock enables --------------------------------------------------------

class SetClockEnables : public Command {
public:
    SetClockEnables()
        : Command("set-clock-enables",
                  "Set the two clock enable words (IccHeciSetClockEnablesCmd)", true,
                  IccCmdSetClockEnables) {}
    uint32_t bodyLength() const override { return 12; }
    void define(CLI::App* sub) override {
        sub->add_option("WORD1", a1_, "First enables word")->type_name("U32")->required();
        sub->add_option("WORD2", a2_, "Second enables word")->type_name("U32")->required();
        sub->add_flag("--no-response", noResponse_, "Send only; await no response");
    }
    void prepare() override {
        w1_ = parseArg("WORD1", a1_, 0xFFFFFFFFu);
        w2_ = parseArg("WORD2", a2_, 0xFFFFFFFFu);
    }
    void reset() override {
        a1_.clear();
        a2_.clear();
        // An option that is not given leaves its variable alone, so without this a --no-response
        // from one line of a batch would hold for the next.
        noResponse_ = false;
    }
    void run(const Channel& ch, const Override& ov, Result& r) override {
        uint32_t icc = 0;
        IccLibStatus st = IccHeciSetClockEnablesCmd(ch.useStub, ch.handle, ch.timeoutMs, ov.on,
                                                    ov.apiVersion, ov.command, ov.bufferLength,
                                                    w1_, w2_, noResponse_ ? 1 : 0, &icc);
        verdict(r, st, icc);
        r.hex32("enables_word1", w1_);
        r.hex32("enables_word2", w2_);
        if (noResponse_) r.note = "sent without awaiting a response";
    }

private:
    std::string a1_, a2_;
    uint32_t w1_ = 0, w2_ = 0;
    bool noResponse_ = false;
};

class GetClockEnablesMask : public Command {
public:
    GetClockEnablesMask()
        : Command("get-clock-enables-mask",
                  "Read the two clock enables mask words (IccHeciGetClockEnablesMask)", false,
                  IccCmdGetClockEnablesMask) {}
    size_t requestSize() const override { return IccMessageHeaderSize + 4; }
    void define(CLI::App* sub) override {
        sub->add_option("--query", arg_, "Query byte sent to the firmware (default 0)")->type_name("BYTE");
    }
    void prepare() override { query_ = static_cast<uint8_t>(parseArg("--query", arg_, 255)); }
    // Must be the same default as in the member's initialiser, since prepare parses this text even
    // when --query is not given.
    void reset() override { arg_ = "0"; }
    void run(const Channel& ch, const Override&, Result& r) override {
        uint32_t m1 = 0, m2 = 0, icc = 0;
        IccLibStatus st =
            IccHeciGetClockEnablesMask(ch.useStub, ch.handle, ch.timeoutMs, query_, &m1, &m2, &icc);
        verdict(r, st, icc);
        // Shown before the status is looked at, so that a failed result still names the query it
        // was for.
        r.dec("query", query_);
        if (st != IccLibSuccess || icc != 0) return;
        r.hex32("mask_word1", m1);
        r.hex32("mask_word2", m2);
    }

private:
    std::string arg_ = "0";
    uint8_t query_ = 0;
};

// ---- Register lock list ---------------------------------------------------

class GetLockList : public Command {
public:
    GetLockList()
        : Command("get-lock-list", "Read the register lock list (IccHeciLockIccRegistersGetCmd)",
                  true, IccCmdLockIccRegisters) {}
    uint32_t bodyLength() const override { return 4; }
    void define(CLI::App*) override {}
    void run(const Channel& ch, const Override& ov, Result& r) override {
        uint8_t list[IccRegisterLockListMaxSize] = {};
        uint32_t icc = 0;
        IccLibStatus st = IccHeciLockIccRegistersGetCmd(ch.useStub, ch.handle, ch.timeoutMs, ov.on,
                                                        ov.apiVersion, ov.command,
                                                        ov.bufferLength, list, &icc);
        verdict(r, st, icc);
        if (st != IccLibSuccess) return;
        // The list is delivered whatever the firmware status.
        uint32_t head = getU32(list), count = head & 0xFFFF;
        r.hex32("head_word", head);
        r.dec("count", count);
        // Entries start behind the 4-byte head word, and the low 16 bits of that word say how many
        // there are: 0x00070002 gives count 2, read from bytes 4 to 11.
        r.words("entries", wordsOf(list + 4, 4 * static_cast<size_t>(count)));
    }
};

class SetLockList : public Command {
public:
    SetLockList()
        : Command("set-lock-list", "Send a register lock list (IccHeciLockIccRegistersSetCmd)", true,
                  IccCmdLockIccRegisters) {}
    // Two words and the entries: two entries give 16. entries_ is filled by prepare, so before
    // that this speaks of the previous line or of an empty list.
    uint32_t bodyLength() const override { return 8 + 4 * static_cast<uint32_t>(entries_.size()); }
    void define(CLI::App* sub) override {
        sub->add_option("ENTRY", args_, "List entries, in order")->type_name("U32");
        sub->add_option("--high", high_,
                        "Bits 16-31 of the list's head word, carried to the firmware (0-65535)")
            ->type_name("U16");
        auto* nr = sub->add_flag("--no-response", noResponse_,
                                 "Send only; await no response (lock flags 1)");
        auto* lf = sub->add_option("--lock-flags", flags_,
                                   "The lock flags argument as a u32 (bit 0 of its low byte: no "
                                   "response); default 0")
                      ->type_name("U32");
        nr->excludes(lf);
        lf->excludes(nr);
    }
    void prepare() override {
        // The count goes into the low 16 bits of the head word; one entry more would spill over
        // into the --high part.
        if (args_.size() > 0xFFFF) throw UsageError("set-lock-list: at most 65535 entries");
        // reset clears the texts but not these numbers, so a second prepare has to start afresh.
        entries_.clear();
        for (const auto& a : args_) entries_.push_back(parseArg("ENTRY", a, 0xFFFFFFFFu));
        highWord_ = parseArg("--high", high_, 0xFFFF);
        // --no-response is short for lock flags of 1. Since the options exclude each other, the
        // text of --lock-flags is its default "0" whenever it is passed over here.
        lockFlags_ = noResponse_ ? 1 : parseArg("--lock-flags", flags_, 0xFFFFFFFFu);
    }
    void reset() override {
        args_.clear();
        high_ = "0";
        flags_ = "0";
        noResponse_ = false;
    }
    void run(const Channel& ch, const Override& ov, Result& r) override {
        std::vector<uint8_t> list(4 + 4 * entries_.size());
        // The shift binds tighter than the |. The arguments 0x10 0x14 --high 7 hold two entries,
        // so the head word is 2 | 7 << 16, that is 0x00070002, and the list is 12 bytes long.
        icctools::putU32(list.data(), static_cast<uint32_t>(entries_.size()) | highWord_ << 16);
        for (size_t i = 0; i < entries_.size(); ++i)
            icctools::putU32(list.data() + 4 + 4 * i, entries_[i]);
        uint32_t icc = 0;
        IccLibStatus st = IccHeciLockIccRegistersSetCmd(ch.useStub, ch.handle, ch.timeoutMs, ov.on,
                                                        ov.apiVersion, ov.command,
                                                        ov.bufferLength, lockFlags_, list.data(),
                                                        &icc);
        verdict(r, st, icc);
        r.dec("count", entries_.size());
        r.hex32("lock_flags", lockFlags_);
        if (lockFlags_ == 1) r.note = "sent without awaiting a response";
    }

private:
    std::vector<std::string> args_;
    std::string high_ = "0", flags_ = "0";
    bool noResponse_ = false;
    std::vector<uint32_t> entries_;
    uint32_t highWord_ = 0, lockFlags_ = 0;
};

// ---- Clock capabilities and ranges -----------------------------------------

class GetClockCapabilities : public Command {
public:
    GetClockCapabilities()
        : Command("get-clock-capabilities",
                  "Read the clock capabilities (IccHeciGetClockCapabilitiesCmd)", true,
                  IccCmdGetClockCapabilities) {}
    void define(CLI::App*) override {}
    void run(const Channel& ch, const Override& ov, Result& r) override {
        uint32_t pair = 0, word = 0, icc = 0;
        uint8_t bits = 0;
        IccLibStatus st = IccHeciGetClockCapabilitiesCmd(ch.useStub, ch.handle, ch.timeoutMs, ov.on,
                                                         ov.apiVersion, ov.command,
                                                         ov.bufferLength, &pair, &bits, &word, &icc);
        verdict(r, st, icc);
        if (st != IccLibSuccess || icc != 0) return;
        r.hex32("capability_pair", pair);
        // Shows the halves of the pair apart as well: 0x00020001 gives 0x0001 as low and 0x0002 as
        // high.
        r.hex16("capability_pair_low", pair & 0xFFFF);
        r.hex16("capability_pair_high", pair >> 16);
        r.dec("capability_bits", bits);
        r.hex32("capability_word", word);
    }
};

// Holds the two selector bytes for the commands that name a record by such a pair. A subclass
// calls defineSelectors from its own define, and one that overrides prepare or reset has to call
// the version here as well, or the selectors stay unparsed or keep old texts.
class SelectorCommand : public Command {
public:
    using Command::Command;
    uint32_t bodyLength() const override { return 4; }
    void defineSelectors(CLI::App* sub) {
        sub->add_option("FIRST", a1_, "First selector byte (0-255)")->type_name("BYTE")->required();
        sub->add_option("SECOND", a2_, "Second selector byte (0-255)")->type_name("BYTE")->required();
    }
    void prepare() override {
        first_ = static_cast<uint8_t>(parseArg("FIRST", a1_, 255));
        second_ = static_cast<uint8_t>(parseArg("SECOND", a2_, 255));
    }
    void reset() override {
        a1_.clear();
        a2_.clear();
    }

protected:
    std::string a1_, a2_;
    uint8_t first_ = 0, second_ = 0;
};

class GetClockRange : public SelectorCommand {
public:
    GetClockRange()
        : SelectorCommand("get-clock-range",
                          "Read a 64-byte clock range definition record "
                          "(IccHeciGetClockRangeDefinitionRecordCmd; waits 5000 ms whatever "
                          "--timeout says)",
                          true, IccCmdGetClockRangeDefinitionRecord) {}
    // The wait of this call is fixed, so the timeout passed in is not used for the answer. run
    // still hands ch.timeoutMs to the library.
    uint32_t exchangeTimeout(uint32_t) const override { return 5000; }
    void define(CLI::App* sub) override { defineSelectors(sub); }
    void run(const Channel& ch, const Override& ov, Result& r) override {
        uint8_t rec[IccRangeDefinitionRecordSize] = {};
        uint32_t icc = 0;
        IccLibStatus st = IccHeciGetClockRangeDefinitionRecordCmd(
            ch.useStub, ch.handle, ch.timeoutMs, ov.on, ov.apiVersion, ov.command,
            ov.bufferLength, first_, second_, rec, &icc);
        verdict(r, st, icc);
        r.dec("first_selector", first_);
        r.dec("second_selector", second_);
        // The selectors above are shown in any case; the record only when both the library and the
        // firmware report success, as rec need not hold one otherwise.
        if (st != IccLibSuccess || icc != 0) return;
        r.bytes("record", rec, sizeof(rec));
        r.words("words", wordsOf(rec, sizeof(rec)));
    }
};

// ---- Records ----------------------------------------------------------------

class GetRecord : public SelectorCommand {
public:
    GetRecord()
        : SelectorCommand("get-record", "Read a record by selector pair (IccHeciGetRecordCmd)",
                          true, IccCmdGetRecord) {}
    void define(CLI::App* sub) override {
        defineSelectors(sub);
        sub->add_option("--capacity", cap_, "Bytes offered for the record, 4-2048 (default 2048)")
            ->type_name("BYTES");
        out_.define(sub, "Also write the record to this file");
    }
    void prepare() override {
        SelectorCommand::prepare();
        capacity_ = parseArg("--capacity", cap_, 2048);
        // A record starts with a 4-byte leading word, which run reads to learn the length.
        if (capacity_ < 4) throw UsageError("--capacity: at least 4 bytes");
        // out_ comes last: if an argument before it is bad, UsageError is thrown before the output
        // file is touched.
        out_.prepare(name());
    }
    void reset() override {
        SelectorCommand::reset();
        cap_ = "2048";
        out_.reset();
    }
    void run(const Channel& ch, const Override& ov, Result& r) override {
        // Larger than the biggest capacity of 2048 and zero-filled, so blockLength below reads
        // defined bytes even if the library wrote nothing, and then gives 0.
        std::vector<uint8_t> rec(kBuffer, 0);
        uint32_t icc = 0;
        IccLibStatus st = IccHeciGetRecordCmd(ch.useStub, ch.handle, ch.timeoutMs, ov.on,
                                              ov.apiVersion, ov.command, ov.bufferLength, first_,
                                              second_, rec.data(), capacity_, &icc);
        verdict(r, st, icc);
        r.dec("first_selector", first_);
        r.dec("second_selector", second_);
        if (st != IccLibSuccess || icc != 0) return;
        // The length comes from the record's own leading word; the library call returns none. With
        // 08 00 00 00 in front, 8 bytes are shown, which make two words, the leading one included.
        uint32_t bl = icctools::blockLength(rec.data());
        r.dec("record_length", bl);
        r.bytes("record", rec.data(), bl);
        r.words("words", wordsOf(rec.data(), bl));
        // Set before out_.write, whose own note takes this one's place when --out is given.
        if (bl == 0) r.note = "the record is empty";
        out_.write(rec.data(), bl, r);
    }

private:
    std::string cap_ = "2048";
    OutFile out_;
    uint32_t capacity_ = 2048;
};

class WriteUobRecord : public Command {
public:
    WriteUobRecord()
        : Command("write-uob-record", "Write a UOB record (IccHeciWriteUOBRecordCmd)", true,
                  IccCmdWriteUobRecord) {}
    uint32_t bodyLength() const override {
        // 4 bytes and the block: an 8-byte block gives 12. Right only after prepare has filled
        // block_.
        return 4 + static_cast<uint32_t>(block_.bytes.size());
    }
    void define(CLI::App* sub) override { block_.define(sub, "The record"); }
    void prepare() override { block_.prepare(name()); }
    void reset() override { block_.reset(); }
    void run(const Channel& ch, const Override& ov, Result& r) override {
        uint16_t result = 0;
        uint32_t icc = 0;
        // The block is passed without its length, so only the leading word, which
        // BlockInput::prepare compared with the byte count, tells the library where it ends.
        IccLibStatus st = IccHeciWriteUOBRecordCmd(ch.useStub, ch.handle, ch.timeoutMs, ov.on,
                                                   ov.apiVersion, ov.command, ov.bufferLength,
                                                   block_.bytes.data(), &result, &icc);
        verdict(r, st, icc);
        r.dec("record_length", block_.bytes.size());
        // Tests the library's status alone, so write_result is shown along with a firmware status
        // other than 0.
        if (st != IccLibSuccess) return;
        r.hex16("write_result", result);
    }

private:
    BlockInput block_;
};

// ---- Registers ---------------------------------------------------------------

class ReadRegisters : public Command {
public:
    ReadRegisters()
        : Command("read-registers",
                  "Read registers through a register block (IccHeciReadRegistersCmd); the "
                  "block that comes back is printed",
                  true, IccCmdReadRegisters) {}
    uint32_t bodyLength() const override {
        return 4 + static_cast<uint32_t>(block_.bytes.size());
    }
    void define(CLI::App* sub) override {
        block_.define(sub, "The register block");
        sub->add_option("--option", opt_, "Read option byte (default 0)")->type_name("BYTE");
        sub->add_option("--capacity", cap_,
                        "Bytes offered for the returned block, 0-2048 (default 2048)")
            ->type_name("BYTES");
        out_.define(sub, "Also write the returned block to this file");
    }
    void prepare() override {
        block_.prepare(name());
        option_ = static_cast<uint8_t>(parseArg("--option", opt_, 255));
        capacity_ = parseArg("--capacity", cap_, 2048);
        out_.prepare(name());
    }
    void reset() override {
        block_.reset();
        out_.reset();
        // These defaults appear again as the members' initialisers and in the help texts; a change
        // has to reach all three.
        opt_ = "0";
        cap_ = "2048";
    }
    void run(const Channel& ch, const Override& ov, Result& r) override {
        // The library uses one buffer for both directions: the request's block goes in and the
        // returned block replaces it. Hence the copy, which leaves block_ as the user gave it. The
        // leading word limits the block to 2047 bytes, so the copy fits.
        std::vector<uint8_t> buf(kBuffer, 0);
        std::copy(block_.bytes.begin(), block_.bytes.end(), buf.begin());
        uint32_t icc = 0;
        IccLibStatus st = IccHeciReadRegistersCmd(ch.useStub, ch.handle, ch.timeoutMs, ov.on,
                                                  ov.apiVersion, ov.command, ov.bufferLength,
                                                  buf.data(), capacity_, option_, &icc);
        verdict(r, st, icc);
        r.dec("read_option", option_);
        if (st != IccLibSuccess || icc != 0) return;
        // Read after the call, so this is the length of the block that came back and can differ
        // from what was sent.
        uint32_t bl = icctools::blockLength(buf.data());
        r.dec("block_length", bl);
        r.bytes("block", buf.data(), bl);
        r.words("words", wordsOf(buf.data(), bl));
        out_.write(buf.data(), bl, r);
    }

private:
    BlockInput block_;
    OutFile out_;
    std::string opt_ = "0", cap_ = "2048";
    uint8_t option_ = 0;
    uint32_t capacity_ = 2048;
};

class WriteRegisters : public Command {
public:
    WriteRegisters()
        : Command("write-registers", "Write registers through a register block "
                                     "(IccHeciWriteRegistersCmd)",
                  true, IccCmdWriteRegisters) {}
    uint32_t bodyLength() const override {
        return 4 + static_cast<uint32_t>(block_.bytes.size());
    }
    void define(CLI::App* sub) override {
        block_.define(sub, "The register block");
        sub->add_flag("--no-response", noResponse_, "Send only; await no response");
    }
    void prepare() override { block_.prepare(name()); }
    void reset() override {
        block_.reset();
        noResponse_ = false;
    }
    void run(const Channel& ch, const Override& ov, Result& r) override {
        uint16_t result = 0;
        uint32_t icc = 0;
        IccLibStatus st = IccHeciWriteRegistersCmd(ch.useStub, ch.handle, ch.timeoutMs, ov.on,
                                                   ov.apiVersion, ov.command, ov.bufferLength,
                                                   noResponse_ ? 1 : 0, block_.bytes.data(),
                                                   &result, &icc);
        verdict(r, st, icc);
        r.dec("block_length", block_.bytes.size());
        if (st != IccLibSuccess) return;
        // verdict has taken the library's 14 for a refusal by the firmware, as it is not 0, so
        // refused is taken back. result holds no answer either, which is why the method returns
        // before showing it.
        if (noResponse_) {
            // The library reports 14 when it examined no response.
            r.refused = false;
            r.note = "sent without awaiting a response (the library reports status 14 for that)";
            return;
        }
        r.hex16("write_result", result);
    }

private:
    BlockInput block_;
    bool noResponse_ = false;
};

// ---- Debug data and end of POST -------------------------------------------------

class GetDebugData : public Command {
public:
    GetDebugData()
        : Command("get-debug-data", "Read the 16 bytes of debug data (IccHeciGetDebugData)", false,
                  IccCmdGetDebugData) {}
    void define(CLI::App*) override {}
    void run(const Channel& ch, const Override&, Result& r) override {
        uint8_t data[IccDebugDataSize] = {};
        uint32_t icc = 0;
        IccLibStatus st = IccHeciGetDebugData(ch.useStub, ch.handle, ch.timeoutMs, data, &icc);
        verdict(r, st, icc);
        if (st != IccLibSuccess || icc != 0) return;
        r.bytes("debug_data", data, sizeof(data));
    }
};

class EndOfPost : public Command {
public:
    EndOfPost()
        : Command("end-of-post",
                  "Send the end-of-POST message (IccHeciEndOfPostCmd); a non-zero result byte "
                  "counts as a refusal",
                  false, 0) {}
    // This message has no header, hence 4 bytes in all and a command number of 0 in the
    // constructor.
    size_t requestSize() const override { return 4; }
    void define(CLI::App*) override {}
    void run(const Channel& ch, const Override&, Result& r) override {
        uint8_t result = 0;
        // verdict is not used, because this call gives a result byte and no firmware status:
        // hasIccStatus is left alone and refused is derived from the byte.
        r.libStatus = IccHeciEndOfPostCmd(ch.useStub, ch.handle, ch.timeoutMs, &result);
        if (r.libStatus != IccLibSuccess) return;
        r.hex8("end_of_post_result", result);
        r.refused = result != 0;
    }
};

// ---- Raw exchange ----------------------------------------------------------------

class Raw : public Command {
public:
    Raw()
        : Command("raw",
                  "Send any message as hex through HeciSendAndReceive and print the answer as "
                  "hex",
                  false, 0) {}
    void define(CLI::App* sub) override {
        sub->add_option("HEX", hex_, "The request, as hex bytes")->type_name("HEX")->required();
        sub->add_flag("--no-response", noResponse_, "Send only; read no response");
        sub->add_option("--capacity", cap_, "Response capacity in bytes, 0-65536 (default 2048)")
            ->type_name("BYTES");
    }
    size_t requestSize() const override { return request_.size(); }
    void prepare() override {
        std::string why;
        if (!icctools::parseHex(hex_, &request_, &why)) throw UsageError("raw: HEX: " + why);
        if (request_.empty()) throw UsageError("raw: HEX: the request is empty");
        if (request_.size() > 65536) throw UsageError("raw: HEX: at most 65536 bytes");
        capacity_ = parseArg("--capacity", cap_, 65536);
    }
    void reset() override {
        hex_.clear();
        cap_ = "2048";
        noResponse_ = false;
    }
    void run(const Channel& ch, const Override&, Result& r) override {
        // The extra byte keeps the buffer from being empty at a capacity of 0. data() of an empty
        // vector may be null, and a null pointer is what asks for no response below.
        std::vector<uint8_t> resp(capacity_ + 1, 0);
        // Both sizes are passed by pointer: before the call they hold the request's length and the
        // capacity, after it the bytes sent and received.
        uint32_t reqSize = static_cast<uint32_t>(request_.size()), respSize = capacity_;
        r.libStatus = HeciSendAndReceive(ch.useStub, ch.handle, ch.timeoutMs, request_.data(),
                                         &reqSize, noResponse_ ? nullptr : resp.data(), &respSize);
        if (r.libStatus != IccLibSuccess) return;
        r.dec("sent", reqSize);
        if (noResponse_) {
            r.note = "no response read";
            return;
        }
        r.dec("response_size", respSize);
        r.bytes("response", resp.data(), respSize);
        // An answer shorter than 20 bytes is shown as bytes only. From 20 on, the first four words
        // are also shown by name, read from bytes 0, 4, 8 and 12.
        if (respSize >= 20) {
            r.hex32("api_version", getU32(resp.data()));
            r.dec("icc_command", getU32(resp.data() + 4));
            r.dec("response_icc_status", getU32(resp.data() + 8));
            r.dec("buffer_length", getU32(resp.data() + 12));
        }
    }

private:
    std::string hex_, cap_ = "2048";
    bool noResponse_ = false;
    std::vector<uint8_t> request_;
    uint32_t capacity_ = 2048;
};

}  // namespace

// Looks name_ up in a table that is written by hand, so a new command needs a line here or gets
// null. Both the table and the literals last as long as the program, so the pointer stays good.
const char* Command::example() const {
    static const struct {
        const char* name;
        const char* example;
    } examples[] = {
        {"get-profile", "icctool get-profile"},
        {"set-profile", "icctool set-profile 3"},
        {"set-clock-enables", "icctool set-clock-enables 0xf0 0 --no-response"},
        {"get-clock-enables-mask", "icctool get-clock-enables-mask --query 1"},
        {"get-lock-list", "icctool --json get-lock-list"},
        {"set-lock-list", "icctool set-lock-list 0x10 0x14 --high 7"},
        {"get-clock-capabilities", "icctool get-clock-capabilities"},
        {"get-clock-range", "icctool get-clock-range 0 1"},
        {"get-record", "icctool get-record 1 0 --out record.bin"},
        {"write-uob-record", "icctool write-uob-record --hex \"08000000 aabbccdd\""},
        {"read-registers",
         "icctool read-registers --hex \"14000000 08000000 00000000 0c000000 00000000\""},
        {"write-registers", "icctool write-registers --hex \"0c000000 08000000 01020304\""},
        {"get-debug-data", "icctool -v get-debug-data"},
        {"end-of-post", "icctool end-of-post"},
        {"raw", "icctool raw \"00000300 04000000 00000000 00000000 00000000\""},
    };
    for (const auto& e : examples)
        if (std::string(e.name) == name_) return e.example;
    return nullptr;
}

// Each element owns its command. A class can be reached only if it is listed here, and its name
// has to match the one in example's table. The commands are held by pointer, so a growing vector
// does not move the objects whose members the options are bound to.
std::vector<std::unique_ptr<Command>> makeCommands() {
    std::vector<std::unique_ptr<Command>> c;
    c.emplace_back(new GetProfile);
    c.emplace_back(new SetProfile);
    c.emplace_back(new SetClockEnables);
    c.emplace_back(new GetClockEnablesMask);
    c.emplace_back(new GetLockList);
    c.emplace_back(new SetLockList);
    c.emplace_back(new GetClockCapabilities);
    c.emplace_back(new GetClockRange);
    c.emplace_back(new GetRecord);
    c.emplace_back(new WriteUobRecord);
    c.emplace_back(new ReadRegisters);
    c.emplace_back(new WriteRegisters);
    c.emplace_back(new GetDebugData);
    c.emplace_back(new EndOfPost);
    c.emplace_back(new Raw);
    return c;
}

}  // namespace icctool
