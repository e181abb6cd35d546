// The record of files already done: which contents each mode leaves as they are, and what each file held when last
// seen.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/content_hash.h"
#include "platform/platform.h"

namespace driver {

using common::ContentHash;
using platform::FileId;
using platform::FileStamp;

// At most this many files and this many contents are kept; beyond them the
// entries used longest ago go. An entry for a file takes 64 bytes, one for a
// content 24, so a record stays within about 24 MiB.
inline constexpr std::size_t MAX_RECORDED_FILES = 200'000;
inline constexpr std::size_t MAX_RECORDED_CONTENTS = 400'000;
// Sets of contents kept for modes and versions; a set is at most 24 + 255 bytes
// besides its entries.
inline constexpr std::size_t MAX_RECORDED_SETS = 64;
inline constexpr std::size_t MAX_RECORD_BYTES =
    32 + 4 + MAX_RECORDED_SETS * (2 + 255 + 4) + MAX_RECORDED_CONTENTS * 24 + 4 + MAX_RECORDED_FILES * 64 + 16;

struct DecodedRecord;

class DoneRecord {
   public:
    // Whose contents a set holds: a mode (the option bits that change what
    // a rewrite writes) of one version of the tool. A content a mode leaves
    // as it is in one version may be rewritten by another.
    struct SetKey {
        std::uint8_t mode = 0;
        std::string version;
        auto operator<=>(const SetKey&) const = default;
    };

    enum class Problem {
        none,
        // Not a record, or damaged: truncated, a checksum that does not match,
        // counts beyond the caps. Nothing of it is used.
        corrupt,
        // A record in a format this version does not know (a later one's).
        other_format,
    };

    // Reads a record from its bytes; never reads outside them, and refuses
    // counts beyond the caps before allocating for them.
    static DecodedRecord decode(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> encode() const;

    // The content of the file with this stamp when it was last seen, if the
    // stamp is the very one seen then.
    std::optional<ContentHash> content_of(const FileStamp& stamp) const;
    // True when the set's mode is known to leave this content as it is.
    bool is_done(const SetKey& set, const ContentHash& content) const;

    // Records that the set's mode leaves content as it is, and that the file
    // with this stamp holds content; at the age given (greater is younger).
    void add_done(const SetKey& set, const ContentHash& content, std::uint64_t age);
    void add_file(const FileStamp& stamp, const ContentHash& content, std::uint64_t age);

    // Takes every entry of younger in, at the age given: a file's entry
    // replaces the one held for the same file.
    void merge(const DoneRecord& younger, std::uint64_t age);

    // Drops the entries used longest ago beyond max_files files, max_contents
    // contents (of all sets together) and MAX_RECORDED_SETS sets.
    void cap(std::size_t max_files, std::size_t max_contents);

    // How many times the record has been saved; the age of the entries the
    // latest save added.
    std::uint64_t generation = 0;

    std::size_t files() const { return files_.size(); }
    std::size_t contents() const;
    bool empty() const { return files_.empty() && sets_.empty(); }

   private:
    struct FileEntry {
        std::uint64_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        ContentHash content;
        std::uint64_t age = 0;
    };
    struct IdHash {
        std::size_t operator()(const FileId& id) const {
            return static_cast<std::size_t>(id.index * 0x9E3779B97F4A7C15u ^ id.device);
        }
    };
    struct ContentKey {
        // Uniformly spread already.
        std::size_t operator()(const ContentHash& h) const { return static_cast<std::size_t>(h.low); }
    };
    using ContentSet = std::unordered_map<ContentHash, std::uint64_t, ContentKey>;

    std::unordered_map<FileId, FileEntry, IdHash> files_;
    std::map<SetKey, ContentSet> sets_;
};

struct DecodedRecord {
    std::optional<DoneRecord> record;  // set when problem is none
    DoneRecord::Problem problem = DoneRecord::Problem::none;
};

}  // namespace driver
