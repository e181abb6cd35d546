// What a file's first bytes say about it as a package: the test of a file's kind.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "dbpf/header.h"

namespace dbpf {

enum class PackageKind {
    none,               // no package magic
    package,            // "DBPF" of version 2.0: a package this library handles
    other_version,      // "DBPF" of any other version
    header_to_rebuild,  // "DBPP": a header that repair_header() rebuilds from the index
};

// The kind of package that the bytes start with; bytes past their end count as zeros.
inline PackageKind package_kind(std::span<const std::uint8_t> first_bytes) {
    PackageHeader header;  // magic and version fields only
    common::read_at(first_bytes, 0, std::span(header.raw).first(PackageHeader::MINOR_VERSION + 4));
    if (header.magic_is("DBPP")) return PackageKind::header_to_rebuild;
    if (!header.magic_is("DBPF")) return PackageKind::none;
    return header.major_version() == 2 && header.minor_version() == 0 ? PackageKind::package
                                                                      : PackageKind::other_version;
}

// Whether the bytes start with a package magic, "DBPF" (of any version) or "DBPP".
inline bool starts_like_package(std::span<const std::uint8_t> first_bytes) {
    return package_kind(first_bytes) != PackageKind::none;
}

}  // namespace dbpf
