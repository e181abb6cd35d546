// A packaged file of a Sims3Pack: a package, or any other file kept as its raw bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/byte_sink.h"
#include "dbpf/package.h"

namespace s3pack {

// A packaged file that is not a package, written back unchanged.
class RawFile {
   public:
    RawFile() = default;
    // The size bytes at stream position pos; bytes outside the stream are
    // zero. When source owns the stream's memory and the bytes lie wholly
    // inside the stream, they are borrowed from it (and source kept alive)
    // instead of copied.
    RawFile(std::span<const std::uint8_t> stream, std::int64_t pos, std::uint32_t size,
            std::shared_ptr<const void> source = nullptr);
    RawFile(RawFile&&) = default;
    RawFile& operator=(RawFile&&) = default;

    std::span<const std::uint8_t> bytes() const { return bytes_; }

   private:
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> bytes_;
    std::shared_ptr<const void> source_;
};

class PackagedFile {
   public:
    // An empty raw file.
    PackagedFile() = default;
    explicit PackagedFile(RawFile raw) : content_(std::move(raw)) {}
    explicit PackagedFile(std::unique_ptr<dbpf::Package> package) : content_(std::move(package)) {}

    // The package, or null for a raw file.
    dbpf::Package* package();
    const dbpf::Package* package() const;
    // The raw file, or null for a package.
    const RawFile* raw() const { return std::get_if<RawFile>(&content_); }

    // Where a package's parts go when it is written as it stands; none for a raw file.
    std::optional<dbpf::Package::Layout> lay_out() const;
    // Hands the whole file to out, with every position inside a package
    // counted from its first byte: in layout, which lay_out() made for it as
    // it stands, or laid out afresh when there is none. Gives the same bytes
    // every time while the file does not change.
    void write(common::ByteSink& out, const dbpf::Package::Layout* layout = nullptr) const;
    // The same bytes, appended to out.
    void write(std::vector<std::uint8_t>& out);

   private:
    std::variant<RawFile, std::unique_ptr<dbpf::Package>> content_;
};

}  // namespace s3pack
