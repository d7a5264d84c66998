// The extcap's relay: captures from several sources merged into one section,
// their interfaces renumbered, and every block from outside checked before
// use.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pcapng.h"
#include "relay.h"
#include "text.h"

namespace pc = icctools::pcapng;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The marker `byte` sits at offset 4 of the message, where the merge test reads it back behind the
// pseudo header. It also moves the timestamp, but the block's size stays the same whatever the
// arguments.
Bytes packet(uint32_t iface, uint8_t direction, uint8_t byte) {
    pc::PseudoHeader ph;
    ph.direction = direction;
    const uint8_t message[20] = {0, 0, 3, 0, byte};
    return pc::packet(iface, 1000 + byte, ph, message, sizeof(message), "");
}

// A source's capture: its own section, two interfaces, packets on both.
Bytes capture(const std::string& who) {
    // Marker 4 goes only on interface 1 and marker 5 only on interface 0, so a packet's content
    // tells where it belongs. The packet on interface 0 has to stay last: the second-section test
    // reads its interface from the end of the output.
    return cat({pc::sectionHeader(who + " (iccheci 0.2.0)"),
                pc::interfaceDescription(who + ":stub#1", "a"),
                pc::interfaceDescription(who + ":stub#2", "b"), packet(1, 0, 4), packet(1, 1, 4),
                packet(0, 0, 5)});
}

TEST(Relay, MergesSourcesIntoOneSectionWithTheirInterfacesRenumbered) {
    iccextcap::Relay relay;
    // The caller writes the section header, because feed passes on none of the sources' own.
    // Without it the merged bytes would not read back as a capture.
    Bytes out = iccextcap::Relay::sectionHeader("iccheci-extcap test");
    const int a = relay.addSource(), b = relay.addSource();
    std::string why;
    const Bytes ca = capture("first"), cb = capture("second");
    // In pieces of every size, interleaved: blocks are only passed on whole.
    auto piece = [&](int source, const Bytes& c, size_t at) {
        // The two captures differ in length, as their names do, so the shorter one runs out first
        // and then counts as fed.
        return at >= c.size() ||
               relay.feed(source, c.data() + at, std::min<size_t>(7, c.size() - at), &out, &why);
    };
    for (size_t at = 0; at < ca.size() || at < cb.size(); at += 7) {
        ASSERT_TRUE(piece(a, ca, at)) << why;
        ASSERT_TRUE(piece(b, cb, at)) << why;
    }
    EXPECT_TRUE(relay.end(a, &why)) << why;
    EXPECT_TRUE(relay.end(b, &why)) << why;
    pc::Capture c;
    ASSERT_TRUE(pc::readCapture(out.data(), out.size(), &c, &why)) << why;
    EXPECT_EQ(c.userAppl, "iccheci-extcap test");
    ASSERT_EQ(c.interfaces.size(), 4u);
    ASSERT_EQ(c.packets.size(), 6u);
    EXPECT_EQ(relay.interfaces(), 4u);
    EXPECT_EQ(relay.packets(), 6u);
    // Each packet on its own source's interface, by the name it was given.
    for (const pc::Packet& p : c.packets) {
        const std::string& name = c.interfaces[p.iface].name;
        // A packet with marker 4 was sent on its source's interface 1, described as "#2", so the
        // name found through the new number must end in 2.
        EXPECT_EQ(name.substr(name.size() - 1), p.data[pc::kPseudoHeaderSize + 4] == 4 ? "2" : "1");
    }
}

TEST(Relay, ASecondSectionOfASourceStartsItsInterfacesAgain) {
    iccextcap::Relay relay;
    Bytes out;
    const int a = relay.addSource();
    std::string why;
    const Bytes twice = cat({capture("x"), capture("x")});
    ASSERT_TRUE(relay.feed(a, twice.data(), twice.size(), &out, &why)) << why;
    EXPECT_EQ(relay.interfaces(), 4u);
    // Counting back one packet from the end gives the start of the last block, and 8 more bytes
    // skip its type and length to reach the interface number. The first section took 0 and 1, so
    // the second section's interface 0 becomes 2.
    EXPECT_EQ(icctools::getU32(out.data() + out.size() - packet(0, 0, 5).size() + 8), 2u)
        << "the last packet is on the second section's first interface";
}

TEST(Relay, RefusesWhatIsNotACaptureItReads) {
    const Bytes shb = pc::sectionHeader("x"), idb = pc::interfaceDescription("i", "");
    Bytes badLength = packet(0, 0, 1);
    icctools::putU32(badLength.data() + 4, 13);
    Bytes badTrailer = packet(0, 0, 1);
    // Flipping bit 2 keeps the trailing length a multiple of 4, so only its difference from the
    // leading one can be refused.
    badTrailer[badTrailer.size() - 4] ^= 4;
    Bytes huge = packet(0, 0, 1);
    // 1 << 24 is a multiple of 4, so the upper bound alone must refuse it, and from the length
    // field, as that many bytes never arrive.
    icctools::putU32(huge.data() + 4, 1u << 24);
    Bytes bigEndian = shb;
    // Bytes 8 to 11 hold the byte-order magic; reversed, they announce a big-endian section.
    std::swap(bigEndian[8], bigEndian[11]);
    std::swap(bigEndian[9], bigEndian[10]);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* why;
    };
    const Case cases[] = {
        {"a packet before any section", packet(0, 0, 1), "before any section header"},
        {"a packet on an interface not described", cat({shb, idb, packet(1, 0, 1)}),
         "which its section does not describe"},
        {"a length that is not a multiple of 4", cat({shb, idb, badLength}), "multiple of 4"},
        {"a trailing length that differs", cat({shb, idb, badTrailer}), "trailing length"},
        {"a block longer than any capture's", cat({shb, idb, huge}), "multiple of 4 from 12"},
        {"a big-endian section", bigEndian, "not little-endian"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal sticks to its source, so each case needs a fresh relay.
        iccextcap::Relay relay;
        Bytes out;
        std::string why;
        const int s = relay.addSource();
        EXPECT_FALSE(relay.feed(s, c.bytes.data(), c.bytes.size(), &out, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // Nothing more of it is taken.
        EXPECT_FALSE(relay.feed(s, shb.data(), shb.size(), &out, &why));
    }
    // A source that ends inside a block says so; what came before stays.
    iccextcap::Relay relay;
    Bytes out;
    std::string why;
    const int s = relay.addSource();
    const Bytes cut = cat({shb, idb, packet(0, 0, 1)});
    // The cut falls inside the packet's trailing length. Feed still succeeds, since the rest could
    // come in a later piece; only end can tell that it never will.
    ASSERT_TRUE(relay.feed(s, cut.data(), cut.size() - 3, &out, &why)) << why;
    EXPECT_FALSE(relay.end(s, &why));
    EXPECT_NE(why.find("ended inside a block"), std::string::npos) << why;
    EXPECT_EQ(out, idb) << "the interface passed on, the packet cut short not";
}

}  // namespace
