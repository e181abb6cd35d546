// The test of a file's kind from its first bytes: package magics and versions.
#include "dbpf/package_kind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builders.h"

namespace dbpf {
namespace {

// Builds the first 12 bytes of a file: a four-character magic, the major version at 4 and the
// minor at 8. A longer magic would be overwritten by the versions.
std::vector<std::uint8_t> start(const std::string& magic, std::uint32_t major, std::uint32_t minor) {
    std::vector<std::uint8_t> b(magic.begin(), magic.end());
    b.resize(12);
    support::put_le32(b, 4, major);
    support::put_le32(b, 8, minor);
    return b;
}

TEST(PackageKind, TellsHandledPackagesFromOtherVersionsHeadersToRebuildAndOtherFiles) {
    struct Case {
        std::vector<std::uint8_t> first;
        PackageKind kind;
    };
    // Only version 2.0 counts as a package to handle. With the DBPP magic the version plays no
    // part, as 7.7 shows; the magic is case-sensitive and needs all four bytes.
    const Case cases[] = {
        {start("DBPF", 2, 0), PackageKind::package},
        {start("DBPF", 1, 0), PackageKind::other_version},
        {start("DBPF", 2, 1), PackageKind::other_version},
        {start("DBPF", 3, 0), PackageKind::other_version},
        {{'D', 'B', 'P', 'F'}, PackageKind::other_version},  // version 0.0: zeros past the end
        {start("DBPP", 2, 0), PackageKind::header_to_rebuild},
        {start("DBPP", 7, 7), PackageKind::header_to_rebuild},
        {{'D', 'B', 'P'}, PackageKind::none},
        {start("dbpf", 2, 0), PackageKind::none},
        {start("DBPX", 2, 0), PackageKind::none},
        {{}, PackageKind::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(package_kind(c.first), c.kind) << std::string(c.first.begin(), c.first.end());
        // The shorter test must agree with the full one: it also accepts other versions and
        // headers to rebuild, and rejects only none.
        EXPECT_EQ(starts_like_package(c.first), c.kind != PackageKind::none);
    }
}

}  // namespace
}  // namespace dbpf
