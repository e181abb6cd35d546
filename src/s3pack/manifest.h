// Manifest text handled by plain substring search: elements and decimal values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace s3pack {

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

}  // namespace s3pack
