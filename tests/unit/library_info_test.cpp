// The library's version and the names of its statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "iccheci.h"

namespace {

TEST(LibraryVersion, MatchesTheHeaderMacros) {
    std::string version = IccGetLibraryVersion();
    EXPECT_EQ(version, ICCHECI_VERSION_STRING);
    unsigned major = 99, minor = 99, patch = 99;
    char rest = 0;
    // The trailing %c catches anything after the third number. A text such as "1.2.3-x" would
    // convert four items instead of three and fail here.
    ASSERT_EQ(std::sscanf(version.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &rest), 3)
        << version;
    EXPECT_EQ(major, unsigned(ICCHECI_VERSION_MAJOR));
    EXPECT_EQ(minor, unsigned(ICCHECI_VERSION_MINOR));
    EXPECT_EQ(patch, unsigned(ICCHECI_VERSION_PATCH));
    // Each part has its own bits: 1.2.3 packs to 0x010203. A minor or patch number above 255 would
    // spill into the part before it.
    EXPECT_EQ(unsigned(ICCHECI_VERSION), (major << 16) | (minor << 8) | patch);
}

TEST(LibStatusName, NamesEveryStatusAfterItsMacro) {
    struct Row {
        IccLibStatus status;
        const char* name;
    };
// The # operator takes the argument as written, before macro expansion, so each row pairs a status
// value with the spelling of its name.
#define ROW(s) {s, #s}
    const Row rows[] = {
        ROW(IccLibSuccess),          ROW(IccLibError),          ROW(IccLibPipeOpenError),
        ROW(IccLibPipeWaitError),    ROW(IccLibResponseMismatch), ROW(IccLibInvalidResponseSize),
        ROW(IccLibReceiveError),     ROW(IccLibSendError),      ROW(IccLibBufferTooSmall),
        ROW(IccLibNullParameter),
    };
#undef ROW
    for (const Row& row : rows)
        EXPECT_STREQ(IccLibStatusName(row.status), row.name) << std::hex << row.status;
}

// Values without a name give a real string and not a null pointer, so a caller can print the
// result for these too.
TEST(LibStatusName, OtherValuesAreUnknown) {
    // Next to the real codes, and the codes' low bits without the failure bit.
    const IccLibStatus others[] = {0x20000009u, 0x2000000Fu, 0x00000001u, 0x00000003u,
                                   0x10000003u, 0x30000000u, 0xFFFFFFFFu};
    for (IccLibStatus status : others)
        EXPECT_STREQ(IccLibStatusName(status), "unknown") << std::hex << status;
}

}  // namespace
