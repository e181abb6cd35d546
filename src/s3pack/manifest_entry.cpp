// One packaged-file block of the manifest: reading its values, and writing it
// with Offset, Length and Crc replaced where they stand.
//
// The block is copied byte for byte except for the first Offset, Length and
// Crc elements, each replaced by a fresh one. An element counts only when its
// closing tag follows its opening tag; a lone opening tag is copied as text.
// The elements are replaced in the order they stand in the block; one that
// begins inside an element already replaced (nested or overlapping) is not
// replaced again, since its text has been consumed; the text after the
// replaced element's closing tag is copied as it is.
#include "s3pack/manifest_entry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <utility>

#include "s3pack/manifest.h"

namespace s3pack {

ManifestEntry::ManifestEntry(std::string text, const ManifestBlock& block)
    : offset(block.offset), length(block.length), block_text(std::move(text)), block_(block) {
    block_.where = {0, block_text.size()};
}

ManifestEntry::ManifestEntry(std::string text) : ManifestEntry(text, read_block(text)) {}

bool ManifestEntry::can_describe(std::uint64_t new_offset, std::uint64_t new_length, bool package,
                                 bool reaches_end) const {
    const auto& offset_element = block_.offset_element;
    const auto& length_element = block_.length_element;
    if (!offset_element && new_offset != 0) return false;
    // Without Length, a block reaches to the end of the file if a package
    // starts where it points, and is empty otherwise: either way it is read
    // as written only when nothing is written after it.
    if (!length_element && !(reaches_end && (package || new_length == 0))) return false;
    const std::optional<Element> elements[] = {offset_element, length_element, block_.crc_element};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = i + 1; j < 3; ++j) {
            const auto& a = elements[i];
            const auto& b = elements[j];
            if (a && b && a->begin < b->end && b->begin < a->end) return false;
        }
    }
    return true;
}

void ManifestEntry::write_block(common::ByteSink& out) const {
    struct Replacement {
        Element where;
        std::array<char, 48> text;
        std::size_t len;
    };
    std::array<Replacement, 3> found;
    std::size_t count = 0;
    // The element as a decimal (base 10) or upper-case hexadecimal (base 16) value between its tags.
    auto add = [&](const Tag& tag, const std::optional<Element>& e, auto value, int base) {
        if (e) {
            Replacement& r = found[count++];
            r.where = *e;
            char* out = std::copy(tag.open.begin(), tag.open.end(), r.text.data());
            char* const digits = out;
            out = std::to_chars(out, r.text.data() + r.text.size(), value, base).ptr;
            std::transform(digits, out, digits,
                           [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
            out = std::copy(tag.close.begin(), tag.close.end(), out);
            r.len = static_cast<std::size_t>(out - r.text.data());
        }
    };
    add(OFFSET, block_.offset_element, offset, 10);
    add(LENGTH, block_.length_element, length, 10);
    add(CRC, block_.crc_element, crc, 16);
    // Order by position (at most three: insertion sort).
    for (std::size_t i = 1; i < count; ++i) {
        for (std::size_t j = i; j > 0 && found[j].where.begin < found[j - 1].where.begin; --j) {
            std::swap(found[j], found[j - 1]);
        }
    }

    const auto* text = reinterpret_cast<const std::uint8_t*>(block_text.data());
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Replacement& r = found[i];
        if (r.where.begin < cursor) continue;
        out.put(std::span(text + cursor, text + r.where.begin));
        out.put(std::span(reinterpret_cast<const std::uint8_t*>(r.text.data()), static_cast<std::size_t>(r.len)));
        cursor = r.where.end;
    }
    out.put(std::span(text + cursor, text + block_text.size()));
}

}  // namespace s3pack
