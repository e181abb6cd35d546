// A condition that makes a package unusable and ends the whole run: a kind and the number it needs.
//
// It travels up to the driver as an exception that carries no text; the
// driver's message table says what each kind prints. Throwing instead of
// ending the process at the failure point keeps every path testable in-process.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "dbpf/header_repair.h"

namespace dbpf {

enum class FatalKind {
    // A "DBPP" header that the repair could not rebuild.
    header_not_rebuilt,
    // The header, as read or rebuilt, does not begin with "DBPF".
    not_dbpf,
    // The header's index_offset and index_size reach past the stream's end.
    index_outside_file,
    // The index is too short for its records; value: the header's entry_count.
    index_too_short,
    // The resources together reach too far past the stream's end.
    resources_past_end,
    // The resources overlap so much that the loader would hold far more than the stream.
    resources_overlap,
    // A stored stream does not decode to its size; value: the resource's offset.
    stream_does_not_decode,
    // A newly made stream did not decode back to its source; value: the resource's offset.
    new_stream_does_not_decode_back,
    // The package would not fit its 32-bit offsets.
    package_too_large,
};

class Fatal : public std::exception {
   public:
    explicit Fatal(FatalKind kind, std::uint32_t value = 0) : kind(kind), value(value) {}
    const char* what() const noexcept override { return "dbpf::Fatal"; }

    FatalKind kind;
    std::uint32_t value;
    // What a header repair tried on the way found, in the order found.
    std::vector<RepairFinding> findings;
};

}  // namespace dbpf
