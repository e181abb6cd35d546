// The record of files already done, in memory and as bytes.
//
// Layout, every number little-endian:
//   0   8   "CMPFYREC"
//   8   4   format version (1)
//   12  4   zero
//   16  8   generation: how many times the record has been saved
//   24  8   the length of the body that follows
//   32      body:
//             u32 number of sets, then for each set: u8 mode, u8 length of
//               the version, the version's bytes, u32 number of contents, and
//               for each content its 16-byte hash and u64 age;
//             u32 number of files, then for each file: u64 device, u64 index,
//               u64 size, i64 modification time, i64 change time, its
//               content's 16-byte hash and u64 age
//   end-16  16  XXH3-128 of every byte before it
//
// The checksum covers the whole record, so a record cut short or damaged
// anywhere is refused whole; a record is only ever replaced whole, never
// changed in place, so nothing else can leave one half-written.
#include "driver/done_record.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

namespace driver {

namespace {

constexpr char MAGIC[8] = {'C', 'M', 'P', 'F', 'Y', 'R', 'E', 'C'};
constexpr std::uint32_t FORMAT_VERSION = 1;
constexpr std::size_t HEADER_SIZE = 32;
constexpr std::size_t CHECKSUM_SIZE = 16;
constexpr std::size_t CONTENT_ENTRY_SIZE = 24;
constexpr std::size_t FILE_ENTRY_SIZE = 64;

void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    common::store_le32(out.data() + out.size() - 4, v);
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    out.resize(out.size() + 8);
    common::store_le64(out.data() + out.size() - 8, v);
}
void put_hash(std::vector<std::uint8_t>& out, const ContentHash& h) {
    put_u64(out, h.low);
    put_u64(out, h.high);
}

// Reads fields off the front of a span; any read past its end fails the
// reader for good, and every later read gives zero.
class Reader {
   public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool ok() const { return ok_; }
    std::size_t left() const { return bytes_.size(); }
    std::span<const std::uint8_t> take(std::size_t n) {
        if (!ok_ || n > bytes_.size()) {
            ok_ = false;
            return {};
        }
        const auto taken = bytes_.first(n);
        bytes_ = bytes_.subspan(n);
        return taken;
    }
    std::uint8_t u8() {
        const auto b = take(1);
        return b.empty() ? 0 : b[0];
    }
    std::uint32_t u32() {
        const auto b = take(4);
        return b.empty() ? 0 : common::load_le32(b.data());
    }
    std::uint64_t u64() {
        const auto b = take(8);
        return b.empty() ? 0 : common::load_le64(b.data());
    }
    ContentHash hash() {
        ContentHash h;
        h.low = u64();
        h.high = u64();
        return h;
    }

   private:
    std::span<const std::uint8_t> bytes_;
    bool ok_ = true;
};

// The ages of a map's entries, as get_age reads them from its values.
template <class Entries, class GetAge>
std::vector<std::uint64_t> ages_of(const Entries& entries, GetAge get_age) {
    std::vector<std::uint64_t> ages;
    ages.reserve(entries.size());
    for (const auto& [key, value] : entries) ages.push_back(get_age(value));
    return ages;
}

// The age below which entries go, and how many of exactly that age go too,
// for keeping keep of ages.
std::pair<std::uint64_t, std::size_t> cut_of(std::vector<std::uint64_t> ages, std::size_t keep) {
    const std::size_t drop = ages.size() - keep;
    std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(drop), ages.end());
    const std::uint64_t cut = ages[drop];
    const auto younger_dropped =
        static_cast<std::size_t>(std::count_if(ages.begin(), ages.end(), [cut](std::uint64_t a) { return a < cut; }));
    return {cut, drop - younger_dropped};
}

// Drops the oldest entries of a map until at most keep are left. Of the
// entries of the age at the cut, those that go are the first the map holds.
template <class Entries, class GetAge>
void drop_oldest(Entries& entries, std::size_t keep, GetAge get_age) {
    if (entries.size() <= keep) return;
    auto [cut, of_cut_age] = cut_of(ages_of(entries, get_age), keep);
    for (auto it = entries.begin(); it != entries.end();) {
        const std::uint64_t age = get_age(it->second);
        if (age < cut || (age == cut && of_cut_age > 0)) {
            if (age == cut) --of_cut_age;
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

DecodedRecord DoneRecord::decode(std::span<const std::uint8_t> bytes) {
    DecodedRecord result;
    result.problem = Problem::corrupt;
    if (bytes.size() < HEADER_SIZE + CHECKSUM_SIZE || bytes.size() > MAX_RECORD_BYTES ||
        std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) {
        return result;
    }
    const std::uint32_t version = common::load_le32(bytes.data() + 8);
    if (version > FORMAT_VERSION) {
        result.problem = Problem::other_format;
        return result;
    }
    const std::size_t checked = bytes.size() - CHECKSUM_SIZE;
    if (version != FORMAT_VERSION || common::load_le64(bytes.data() + 24) != checked - HEADER_SIZE) return result;
    Reader checksum(bytes.subspan(checked));
    if (common::content_hash(bytes.first(checked)) != checksum.hash()) return result;

    DoneRecord record;
    record.generation = common::load_le64(bytes.data() + 16);
    Reader in(bytes.subspan(HEADER_SIZE, checked - HEADER_SIZE));
    const std::uint32_t sets = in.u32();
    if (sets > MAX_RECORDED_SETS) return result;
    std::size_t contents = 0;
    for (std::uint32_t s = 0; s < sets && in.ok(); ++s) {
        SetKey key;
        key.mode = in.u8();
        const auto version_text = in.take(in.u8());
        key.version.assign(version_text.begin(), version_text.end());
        const std::uint32_t count = in.u32();
        contents += count;
        if (contents > MAX_RECORDED_CONTENTS || count > in.left() / CONTENT_ENTRY_SIZE) return result;
        ContentSet& set = record.sets_[key];
        set.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const ContentHash content = in.hash();
            set[content] = in.u64();
        }
    }
    const std::uint32_t files = in.u32();
    if (!in.ok() || files > MAX_RECORDED_FILES || files > in.left() / FILE_ENTRY_SIZE) return result;
    record.files_.reserve(files);
    for (std::uint32_t i = 0; i < files; ++i) {
        FileId id;
        id.device = in.u64();
        id.index = in.u64();
        FileEntry entry;
        entry.size = in.u64();
        entry.modified = static_cast<std::int64_t>(in.u64());
        entry.changed = static_cast<std::int64_t>(in.u64());
        entry.content = in.hash();
        entry.age = in.u64();
        record.files_[id] = entry;
    }
    if (!in.ok() || in.left() != 0) return result;
    result.record = std::move(record);
    result.problem = Problem::none;
    return result;
}

std::vector<std::uint8_t> DoneRecord::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(HEADER_SIZE + contents() * CONTENT_ENTRY_SIZE + files_.size() * FILE_ENTRY_SIZE + 1024);
    out.resize(HEADER_SIZE);  // the body's length (at 24) is set once known
    std::memcpy(out.data(), MAGIC, sizeof MAGIC);
    common::store_le32(out.data() + 8, FORMAT_VERSION);
    common::store_le64(out.data() + 16, generation);
    put_u32(out, static_cast<std::uint32_t>(sets_.size()));
    for (const auto& [key, set] : sets_) {
        put_u8(out, key.mode);
        const std::size_t length = std::min<std::size_t>(key.version.size(), 255);
        put_u8(out, static_cast<std::uint8_t>(length));
        out.insert(out.end(), key.version.begin(), key.version.begin() + static_cast<std::ptrdiff_t>(length));
        put_u32(out, static_cast<std::uint32_t>(set.size()));
        for (const auto& [content, age] : set) {
            put_hash(out, content);
            put_u64(out, age);
        }
    }
    put_u32(out, static_cast<std::uint32_t>(files_.size()));
    for (const auto& [id, entry] : files_) {
        put_u64(out, id.device);
        put_u64(out, id.index);
        put_u64(out, entry.size);
        put_u64(out, static_cast<std::uint64_t>(entry.modified));
        put_u64(out, static_cast<std::uint64_t>(entry.changed));
        put_hash(out, entry.content);
        put_u64(out, entry.age);
    }
    common::store_le64(out.data() + 24, out.size() - HEADER_SIZE);
    put_hash(out, common::content_hash(out));
    return out;
}

std::optional<ContentHash> DoneRecord::content_of(const FileStamp& stamp) const {
    const auto it = files_.find(stamp.id);
    if (it == files_.end()) return std::nullopt;
    const FileEntry& e = it->second;
    if (e.size != stamp.size || e.modified != stamp.modified || e.changed != stamp.changed) return std::nullopt;
    return e.content;
}

bool DoneRecord::is_done(const SetKey& set, const ContentHash& content) const {
    const auto it = sets_.find(set);
    return it != sets_.end() && it->second.contains(content);
}

void DoneRecord::add_done(const SetKey& set, const ContentHash& content, std::uint64_t age) {
    std::uint64_t& held = sets_[set][content];
    held = std::max(held, age);
}

void DoneRecord::add_file(const FileStamp& stamp, const ContentHash& content, std::uint64_t age) {
    files_[stamp.id] = {stamp.size, stamp.modified, stamp.changed, content, age};
}

void DoneRecord::merge(const DoneRecord& younger, std::uint64_t age) {
    for (const auto& [key, set] : younger.sets_) {
        for (const auto& [content, ignored] : set) add_done(key, content, age);
    }
    for (const auto& [id, entry] : younger.files_) {
        FileEntry& held = files_[id];
        held = entry;
        held.age = age;
    }
}

std::size_t DoneRecord::contents() const {
    std::size_t n = 0;
    for (const auto& [key, set] : sets_) n += set.size();
    return n;
}

void DoneRecord::cap(std::size_t max_files, std::size_t max_contents) {
    drop_oldest(files_, max_files, [](const FileEntry& e) { return e.age; });
    // The sets used longest ago go whole first, then the oldest contents of
    // all sets together.
    const auto youngest = [](const ContentSet& set) {
        std::uint64_t age = 0;
        for (const auto& [content, a] : set) age = std::max(age, a);
        return age;
    };
    drop_oldest(sets_, MAX_RECORDED_SETS, youngest);
    if (contents() <= max_contents) return;
    std::vector<std::uint64_t> ages;
    for (const auto& [key, set] : sets_) {
        for (const auto& [content, age] : set) ages.push_back(age);
    }
    auto [cut, of_cut_age] = cut_of(std::move(ages), max_contents);
    for (auto s = sets_.begin(); s != sets_.end();) {
        ContentSet& set = s->second;
        for (auto it = set.begin(); it != set.end();) {
            if (it->second < cut || (it->second == cut && of_cut_age > 0)) {
                if (it->second == cut) --of_cut_age;
                it = set.erase(it);
            } else {
                ++it;
            }
        }
        s = set.empty() ? sets_.erase(s) : std::next(s);
    }
}

}  // namespace driver
