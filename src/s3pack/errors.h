// The ways a Sims3Pack fails: a container that cannot be used, and one that cannot be written.
//
// Each travels up to the driver as an exception that carries a kind and the
// numbers it needs, no text; the driver's message table says what it prints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "dbpf/errors.h"

namespace s3pack {

// The seven bytes found where "TS3Pack" belongs. Loading goes on after them.
using JunkMagic = std::array<std::uint8_t, 7>;

enum class FatalKind {
    // The first word, value, is not 7.
    unexpected_magic_length,
    // The manifest length, value, is negative.
    negative_manifest_length,
    // The Length of packaged file number block (1-based) is negative: value.
    negative_length,
    // The packaged data, value bytes, is more than a file of file_length bytes can back.
    more_than_file_can_back,
    // The packaged package of block number block cannot be used: package says why.
    package_unusable,
};

// A container that cannot be used, met while loading; it ends the whole run.
class Fatal : public std::exception {
   public:
    explicit Fatal(FatalKind kind, std::int64_t value = 0) : kind(kind), value(value) {}
    const char* what() const noexcept override { return "s3pack::Fatal"; }

    FatalKind kind;
    std::int64_t value;
    std::size_t block = 0;
    std::uint64_t file_length = 0;
    std::shared_ptr<const dbpf::Fatal> package;
    // Found before the failure: the container's magic was not "TS3Pack".
    std::optional<JunkMagic> junk_magic;
};

enum class RefusalKind {
    // The data area would be value bytes, beyond what the 32-bit fields hold.
    data_area_too_large,
    // Block number block has an Offset, Length or Crc that cannot describe its file where it goes.
    block_cannot_be_rewritten,
    // The manifest would be value bytes, beyond what the 32-bit fields hold.
    manifest_too_large,
};

// A container that cannot be written: thrown before anything is appended or
// changed; the file is to be left as it is and the run goes on.
class Refused : public std::exception {
   public:
    explicit Refused(RefusalKind kind, std::uint64_t value = 0, std::size_t block = 0)
        : kind(kind), value(value), block(block) {}
    const char* what() const noexcept override { return "s3pack::Refused"; }

    RefusalKind kind;
    std::uint64_t value;
    std::size_t block;
};

}  // namespace s3pack
