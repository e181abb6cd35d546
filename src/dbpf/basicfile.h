// The common face of the file objects: a package, a Sims3Pack and a raw packaged file.
#pragma once

#include <cstdint>
#include <vector>

namespace dbpf {

enum : int { FILETYPE_RAW = 0, FILETYPE_DBPF = 1, FILETYPE_S3PACK = 2 };

class BASICFILE {
   public:
    BASICFILE() = default;
    BASICFILE(const BASICFILE&) = delete;
    BASICFILE& operator=(const BASICFILE&) = delete;
    virtual ~BASICFILE() = default;

    // Appends the whole object to out; positions inside it count from where it starts.
    virtual void write(std::vector<std::uint8_t>& out) { (void)out; }
    virtual int filetype() const { return FILETYPE_RAW; }
    // The number of bytes write() appends.
    virtual std::uint32_t filesize() { return 0; }
};

}  // namespace dbpf
