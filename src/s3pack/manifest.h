// A Sims3Pack's manifest read into a view (head, blocks, tail, where the data starts), and the text helpers it uses.
//
// The container: a 17-byte header (magic length 7, "TS3Pack", a 16-bit
// word, the manifest length), the manifest text, then the data area, where
// each block's Offset counts from the data area's first byte.
//
// read_manifest() reads the manifest as text up to its first zero byte and
// searches it for "<PackagedFile>" blocks by plain substring search: a block
// runs from "<PackagedFile>" through the next "</PackagedFile>", and its
// first Offset, Length and Crc elements are its elements. The text before
// the first block is the head; the elements after the last block, up to the
// root's closing tag or an unfinished block and without the white space
// before it, are the tail. The loader (s3pack.cpp) and the block check
// (check.cpp) both read a manifest through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace s3pack {

// The container's header: its length, and where the manifest length stands in it.
inline constexpr std::int64_t CONTAINER_HEADER_SIZE = 17;
inline constexpr std::int64_t MANIFEST_LENGTH_POS = 13;

// An element's opening and closing tag.
struct Tag {
    std::string_view open;
    std::string_view close;
};

inline constexpr Tag PACKAGED_FILE{"<PackagedFile>", "</PackagedFile>"};
inline constexpr Tag OFFSET{"<Offset>", "</Offset>"};
inline constexpr Tag LENGTH{"<Length>", "</Length>"};
inline constexpr Tag CRC{"<Crc>", "</Crc>"};

// Where an element stands in a text: [begin, end) runs from the first
// character of its opening tag through the last of its closing tag.
struct Element {
    std::size_t begin;
    std::size_t end;
};

// The first opening tag at or after from, and the first closing tag after it.
// Nothing when either is missing.
inline std::optional<Element> find_element(std::string_view text, const Tag& tag, std::size_t from = 0) {
    const std::size_t open = text.find(tag.open, from);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find(tag.close, open + tag.open.size());
    if (close == std::string_view::npos) return std::nullopt;
    return Element{open, close + tag.close.size()};
}

// The text between an element's tags.
inline std::string_view element_value(std::string_view text, const Tag& tag, const Element& e) {
    const std::size_t from = e.begin + tag.open.size();
    return text.substr(from, e.end - tag.close.size() - from);
}

// Converts a value text as atoi does over a 256-byte zero-filled buffer: only
// the first 255 characters count; leading white space, an optional sign, then
// decimal digits up to the first other character (none give 0). A value
// beyond the signed 32-bit range saturates at its nearer end.
inline std::int32_t parse_value(std::string_view text) {
    text = text.substr(0, 255);
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr std::int64_t CAP = std::int64_t{1} << 31;
    std::int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > CAP) v = CAP;
    }
    if (negative) return static_cast<std::int32_t>(-v);
    return static_cast<std::int32_t>(v == CAP ? CAP - 1 : v);
}

// XML white space.
inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One "<PackagedFile>" block as read: where it stands in the manifest text,
// its first Offset, Length and Crc elements (counted from the block's first
// character) and the values of the first two.
struct ManifestBlock {
    Element where{0, 0};
    std::optional<Element> offset_element;
    std::optional<Element> length_element;
    std::optional<Element> crc_element;
    std::int32_t offset = 0;  // 0 without an Offset element
    std::int32_t length = 0;  // 0 without a Length element

    bool has_length() const { return length_element.has_value(); }
    // Whether the Length leaves room for a package's 96-byte header (a block
    // without a Length element runs on to the end of the file).
    bool can_hold_package() const;
};

// The elements and values of one block's text, "<PackagedFile>" through
// "</PackagedFile>"; where spans the whole text.
ManifestBlock read_block(std::string_view block_text);

// The manifest of the Sims3Pack that starts at a stream position; its text
// views the stream.
struct ManifestView {
    // As stored; with a negative length nothing else is read.
    std::int32_t manifest_length = 0;
    // The manifest bytes the stream holds, up to the first zero byte.
    std::string_view text;
    // The text before the first block; all of it when there is no block.
    std::string_view head;
    std::vector<ManifestBlock> blocks;
    // The elements after the last block (see the top of the file); empty without blocks.
    std::string_view tail;
    // The stream position of the data area.
    std::int64_t data_pos = 0;

    std::string_view block_text(const ManifestBlock& block) const {
        return text.substr(block.where.begin, block.where.end - block.where.begin);
    }
    // The stream position of a block's packaged file.
    std::int64_t file_pos(const ManifestBlock& block) const { return data_pos + block.offset; }
};

ManifestView read_manifest(std::span<const std::uint8_t> stream, std::int64_t start);

// How many bytes the packaged file of block takes from stream position pos
// (which the block names) on: its Length; without a Length element, the rest
// of the stream when a package ("DBPF" or "DBPP") begins at pos, else none.
std::int64_t file_length_of(const ManifestBlock& block, std::span<const std::uint8_t> stream, std::int64_t pos);

}  // namespace s3pack
