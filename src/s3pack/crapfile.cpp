// A packaged file that is not a package, kept and written back as raw bytes.
#include "common/bytes.h"
#include "s3pack/s3pack.h"

namespace s3pack {

CRAPFILE::CRAPFILE(std::span<const std::uint8_t> stream, std::int64_t pos, std::uint32_t size) : data(size) {
    common::read_at(stream, pos, data);
}

void CRAPFILE::write(std::vector<std::uint8_t>& out) { out.insert(out.end(), data.begin(), data.end()); }

}  // namespace s3pack
