// A packaged file: raw bytes borrowed or copied from the container, or a package.
#include "s3pack/packaged_file.h"

#include "common/bytes.h"

namespace s3pack {

RawFile::RawFile(std::span<const std::uint8_t> stream, std::int64_t pos, std::uint32_t size,
                 std::shared_ptr<const void> source) {
    // The sum is taken in 64 bits, so a size near 4 GiB cannot wrap it. A negative pos turns into
    // a huge number in the cast, which is why the test below checks pos itself first.
    const auto end = static_cast<std::uint64_t>(pos) + size;
    if (source && pos >= 0 && end <= stream.size()) {
        bytes_ = stream.subspan(static_cast<std::size_t>(pos), size);
        source_ = std::move(source);
        return;
    }
    owned_.resize(size);
    common::read_at(stream, pos, owned_);
    // The view is taken after the resize, which may allocate. It stays valid when the object is
    // moved, since a moved vector keeps its buffer.
    bytes_ = owned_;
}

dbpf::Package* PackagedFile::package() {
    auto* package = std::get_if<std::unique_ptr<dbpf::Package>>(&content_);
    return package ? package->get() : nullptr;
}

const dbpf::Package* PackagedFile::package() const {
    const auto* package = std::get_if<std::unique_ptr<dbpf::Package>>(&content_);
    return package ? package->get() : nullptr;
}

std::optional<dbpf::Package::Layout> PackagedFile::lay_out() const {
    if (const dbpf::Package* pkg = package()) return pkg->lay_out();
    return std::nullopt;
}

void PackagedFile::write(common::ByteSink& out, const dbpf::Package::Layout* layout) const {
    if (const dbpf::Package* pkg = package()) {
        if (layout != nullptr) {
            pkg->write(out, *layout);
        } else {
            pkg->write(out);
        }
    } else {
        out.put(raw()->bytes());
    }
}

void PackagedFile::write(std::vector<std::uint8_t>& out) {
    // Passes no layout on, so a package is laid out afresh for this one write.
    common::VectorSink sink(out);
    write(sink);
}

}  // namespace s3pack
