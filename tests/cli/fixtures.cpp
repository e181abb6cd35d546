// Small packages and Sims3Packs built byte by byte for the tests.
#include "fixtures.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "builders.h"
#include "codec/codec.h"
#include "s3pack/crc64.h"

namespace fixtures {

namespace {

// Builds the input files that the tests feed to the tool. package() turns each Resource into a
// Stored, sending compressed content through encode(), and layout() hands the results to
// PackageBuilder; corrupt_package() goes to layout() directly with bytes no compressor made.
// s3pack() grows the manifest text and the data side by side, and container() joins the two.
// Content comes from compressible() and incompressible(), which depend on their arguments alone,
// so a test can build the same bytes twice.
bytes encode(const bytes& data) {
    // Leaves room for a stream up to 64 bytes longer than the content; the resize below cuts off
    // what was not used.
    bytes out(data.size() + 64);
    const codec::Result<std::size_t> length = codec::compress(data, out, codec::Padding::none);
    if (!length) throw std::runtime_error("fixture resource does not compress");
    out.resize(*length);
    return out;
}

// mem_size is the size claimed for the content once decompressed. It is set apart from bytes_, so
// the two can disagree.
struct Stored {
    bytes bytes_;
    std::uint32_t mem_size;
    bool compressed;
};

}  // namespace

// Laid out as the tool writes a package: the stored bytes back to back, the
// index in its most compact layout.
static bytes layout(const std::vector<Resource>& resources, const std::vector<Stored>& stored) {
    support::PackageBuilder builder;
    builder.index_flags = std::nullopt;
    // The two vectors run in parallel: stored[i] supplies the bytes for the key of resources[i].
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        builder.add(stored[i].bytes_, stored[i].mem_size, stored[i].compressed ? 0xFFFF : 0x0000,
                    support::Key{r.type, r.group, r.instance});
    }
    return builder.build();
}

bytes package(const std::vector<Resource>& resources) {
    std::vector<Stored> stored;
    for (const Resource& r : resources) {
        if (r.compressed) {
            stored.push_back({encode(r.data), static_cast<std::uint32_t>(r.data.size()), true});
        } else {
            stored.push_back({r.data, static_cast<std::uint32_t>(r.data.size()), false});
        }
    }
    return layout(resources, stored);
}

bytes corrupt_package() {
    Resource r;
    r.data = bytes(100, 0);
    // The index claims 100 bytes, compressed, over 16 zero bytes.
    return layout({r}, {Stored{bytes(16, 0), 100, true}});
}

bytes compressible(std::size_t n, std::uint8_t seed) {
    const std::string words = "the quick brown fox jumps over the lazy dog; ";
    bytes b(n);
    // The sentence is 45 characters long, so seed 4 starts at "quick" and seeds 45 apart give the
    // same bytes.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(words[(i + seed) % words.size()]);
    return b;
}

bytes incompressible(std::size_t n, std::uint32_t seed) {
    bytes b(n);
    // The product wraps at 32 bits. Adding 1 lets seed 0 start from 1, since a state of 0 would
    // stay 0 through the shifts below.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<std::uint8_t>(x);
    }
    return b;
}

static const char* const MANIFEST_HEAD =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<Sims3Package Type=\"Object\" SubType=\"0x00000000\">\r\n"
    "  <ArchiveVersion>1.4</ArchiveVersion>\r\n"
    "  <DisplayName>Chair \xC3\xBC</DisplayName>\r\n  ";

static bytes container(const std::string& manifest, const bytes& data) {
    support::Sims3PackBuilder builder;
    builder.manifest = manifest;
    builder.data = data;
    return builder.build();
}

bytes s3pack(const std::vector<Packaged>& files, bool canonical) {
    std::string manifest = MANIFEST_HEAD;
    bytes data;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Packaged& f = files[i];
        char crc[32];
        std::snprintf(crc, sizeof crc, "%" PRIX64, canonical ? s3pack::sims3pack_crc64(f.data) : std::uint64_t{0});
        const std::string length = std::to_string(f.data.size());
        // Taken before this file's bytes are appended: files of 300 and 200 bytes get offsets 0
        // and 300.
        const std::string offset = std::to_string(data.size());
        // MANIFEST_HEAD already ends with a line break and indent, so the first block needs none.
        if (!canonical && i > 0) manifest += "\r\n  ";
        manifest += "<PackagedFile>\r\n    <Name>" + f.name + "</Name>\r\n    <Length>" + length +
                    "</Length>\r\n    <Offset>" + offset + "</Offset>\r\n    <Crc>" + crc + "</Crc>\r\n    <Guid>0x" +
                    std::to_string(1000 + i) + "</Guid>\r\n  </PackagedFile>";
        data.insert(data.end(), f.data.begin(), f.data.end());
    }
    manifest += "\r\n</Sims3Package>";
    if (canonical) manifest.append(8, '\0');
    return container(manifest, data);
}

bytes s3pack_without_blocks() {
    return container(std::string(MANIFEST_HEAD) + "\r\n</Sims3Package>", compressible(300, 1));
}

}  // namespace fixtures
