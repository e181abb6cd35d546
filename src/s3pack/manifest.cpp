// Reading a Sims3Pack's manifest into a view: head, blocks with their values and elements, tail, data position.
#include "s3pack/manifest.h"

#include <algorithm>
#include <array>

#include "common/bytes.h"
#include "dbpf/header.h"
#include "dbpf/package_kind.h"

namespace s3pack {

namespace {

constexpr std::string_view ROOT_CLOSE = "</Sims3Package>";

}  // namespace

bool ManifestBlock::can_hold_package() const {
    // The cast keeps the comparison signed, so a negative Length counts as too short instead of
    // wrapping to a huge value.
    return !has_length() || length >= static_cast<std::int32_t>(dbpf::HEADER_SIZE);
}

ManifestBlock read_block(std::string_view block_text) {
    ManifestBlock block;
    block.where = {0, block_text.size()};
    block.offset_element = find_element(block_text, OFFSET);
    block.length_element = find_element(block_text, LENGTH);
    block.crc_element = find_element(block_text, CRC);
    if (block.offset_element) block.offset = parse_value(element_value(block_text, OFFSET, *block.offset_element));
    if (block.length_element) block.length = parse_value(element_value(block_text, LENGTH, *block.length_element));
    return block;
}

ManifestView read_manifest(std::span<const std::uint8_t> stream, std::int64_t start) {
    ManifestView view;
    view.manifest_length = static_cast<std::int32_t>(common::read_le32_at(stream, start + MANIFEST_LENGTH_POS));
    // Leaves text and blocks empty and data_pos at 0, so a caller that loops over the blocks finds
    // none.
    if (view.manifest_length < 0) return view;
    const auto stream_size = static_cast<std::int64_t>(stream.size());
    const std::int64_t manifest_pos = start + CONTAINER_HEADER_SIZE;
    // Only the text is cut to what the stream holds; data_pos keeps the stated length. With start
    // 0, a manifest length of 100 and a 60-byte stream, the text spans at most 43 bytes while
    // data_pos is 117, past the end.
    const std::int64_t manifest_end = std::min(manifest_pos + view.manifest_length, stream_size);
    view.data_pos = manifest_pos + view.manifest_length;
    if (manifest_pos >= 0 && manifest_pos < manifest_end) {
        view.text = std::string_view(reinterpret_cast<const char*>(stream.data() + manifest_pos),
                                     static_cast<std::size_t>(manifest_end - manifest_pos));
        view.text = view.text.substr(0, view.text.find('\0'));
    }

    const std::string_view text = view.text;
    auto element = find_element(text, PACKAGED_FILE);
    view.head = text.substr(0, element ? element->begin : text.size());
    std::size_t blocks_end = 0;
    // Resuming at the previous block's end keeps blocks in ascending order without overlap; an
    // opening tag with no closing tag after it ends the loop.
    for (; element; element = find_element(text, PACKAGED_FILE, element->end)) {
        ManifestBlock block = read_block(text.substr(element->begin, element->end - element->begin));
        // Replaces the block-relative range from read_block() with the place in the manifest,
        // which block_text() needs; the element positions stay relative to the block.
        block.where = *element;
        view.blocks.push_back(block);
        blocks_end = element->end;
    }
    if (!view.blocks.empty()) {
        std::string_view tail = text.substr(blocks_end);
        // A tag that is not found gives npos, the largest value, so min picks whichever tag comes
        // first, and with neither present the whole rest stays.
        tail = tail.substr(0, std::min(tail.find(ROOT_CLOSE), tail.find(PACKAGED_FILE.open)));
        while (!tail.empty() && is_xml_space(tail.back())) tail.remove_suffix(1);
        view.tail = tail;
    }
    return view;
}

std::int64_t file_length_of(const ManifestBlock& block, std::span<const std::uint8_t> stream, std::int64_t pos) {
    // A negative Length is passed on as it is, so check_blocks() rejects it before calling.
    if (block.has_length()) return block.length;
    std::array<std::uint8_t, 4> magic{};
    common::read_at(stream, pos, magic);
    if (!dbpf::starts_like_package(magic)) return 0;
    return std::max<std::int64_t>(static_cast<std::int64_t>(stream.size()) - pos, 0);
}

}  // namespace s3pack
