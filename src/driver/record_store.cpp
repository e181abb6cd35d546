// The record of files already done as it is kept in the cache folder.
//
// The folder holds the record ("record"), the lock that saving takes
// ("record.lock") and, while one is being saved, its next version
// ("record.tmp").
//
// Reading takes no lock: a record is only ever replaced whole, by a rename,
// so a reader sees one complete version or another, and its checksum tells
// a damaged one. Saving holds the lock while it reads the record as it is
// then, adds this run's entries, writes the result beside it and renames it
// over it: two runs that save at the same time take turns, and the second
// builds on the first's record, so neither loses the other's entries. A run
// killed at any moment leaves the old record or the new one whole (and maybe
// a "record.tmp", which the next save overwrites); the lock dies with it.
//
// The record is not synced to the disk: after a power cut it may be missing
// or damaged, which costs one run that reads every file again, never a
// wrong result.
#include "driver/record_store.h"

#include <utility>
#include <vector>

#include "platform/file_io.h"

namespace driver {

namespace {

// How long a save waits for another run's save to finish.
constexpr int LOCK_PATIENCE_MS = 10'000;

struct Read {
    DecodedRecord decoded;
    bool missing = false;
    bool unreadable = false;
};

Read read_record(const std::string& path) {
    Read result;
    const platform::FileHandle file = platform::open_existing(path, false);
    if (!file) {
        // Told by the open's own error first: another run's first save may
        // put the record in place between a failed open and a second look.
        if (platform::last_system_error() == platform::SystemError::not_found || !platform::path_info(path)) {
            result.missing = true;
        } else {
            result.unreadable = true;
        }
        return result;
    }
    const std::optional<std::int64_t> size = platform::regular_file_size(file);
    if (!size) {
        result.unreadable = true;
        return result;
    }
    if (static_cast<std::uint64_t>(*size) > MAX_RECORD_BYTES) {
        result.decoded.problem = DoneRecord::Problem::corrupt;
        return result;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
    const std::optional<std::size_t> got = platform::read_at(file, 0, bytes);
    if (!got) {
        result.unreadable = true;
        return result;
    }
    bytes.resize(*got);
    result.decoded = DoneRecord::decode(bytes);
    return result;
}

}  // namespace

RecordStore::RecordStore(std::string folder, DoneRecord::SetKey set)
    : folder_(std::move(folder)), set_(std::move(set)) {
    Read read = read_record(platform::child_path(folder_, "record"));
    if (read.missing) return;
    if (read.unreadable) {
        problem_ = RecordProblem::unreadable;
    } else if (read.decoded.problem == DoneRecord::Problem::other_format) {
        problem_ = RecordProblem::other_format;
    } else if (read.decoded.problem == DoneRecord::Problem::corrupt) {
        problem_ = RecordProblem::damaged;
    } else {
        known_ = std::move(*read.decoded.record);
    }
}

void RecordStore::note_done(const ContentHash& content, const std::optional<FileStamp>& stamp) {
    noted_.add_done(set_, content, 0);
    if (stamp) noted_.add_file(*stamp, content, 0);
}

RecordProblem RecordStore::save() {
    if (noted_.empty() || problem_ == RecordProblem::unreadable || problem_ == RecordProblem::other_format) {
        return RecordProblem::none;
    }
    if (!platform::make_folders(folder_)) return RecordProblem::unwritable;
    const platform::FileHandle lock =
        platform::lock_file(platform::child_path(folder_, "record.lock"), LOCK_PATIENCE_MS);
    if (!lock) return RecordProblem::unwritable;

    const std::string path = platform::child_path(folder_, "record");
    Read read = read_record(path);
    DoneRecord record;
    if (read.unreadable) return RecordProblem::unwritable;
    if (read.decoded.problem == DoneRecord::Problem::other_format) return RecordProblem::other_format;
    // A damaged record, found now or before, is replaced by this run's entries.
    if (read.decoded.record) record = std::move(*read.decoded.record);
    ++record.generation;
    record.merge(noted_, record.generation);
    record.cap(MAX_RECORDED_FILES, MAX_RECORDED_CONTENTS);
    const std::vector<std::uint8_t> bytes = record.encode();

    const std::string temp_path = platform::child_path(folder_, "record.tmp");
    platform::FileHandle temp = platform::create_private_file(temp_path);
    const bool written = temp && platform::write_all(temp, bytes) && temp.close();
    if (!written || !platform::rename_replacing(temp_path, path)) {
        temp.reset();
        platform::remove_file(temp_path);
        return RecordProblem::unwritable;
    }
    noted_ = DoneRecord();
    return RecordProblem::none;
}

}  // namespace driver
