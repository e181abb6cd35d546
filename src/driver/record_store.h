// The record of files already done as it is kept in the cache folder: read once, merged into on saving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/content_hash.h"
#include "driver/done_record.h"
#include "platform/platform.h"

namespace driver {

// What went wrong with the record; files are handled in full all the same.
enum class RecordProblem {
    none,
    // No cache folder to go by (no home folder).
    no_folder,
    // The record is there but cannot be read; it is left alone.
    unreadable,
    // The record was damaged (or is not one); it is started afresh.
    damaged,
    // A later version's record; it is left alone.
    other_format,
    // The record could not be saved (a folder or file that cannot be
    // written, or another run holding the lock for too long).
    unwritable,
};

class RecordStore {
   public:
    // The record in folder, read now. The set is this run's: its mode and
    // the tool's version.
    RecordStore(std::string folder, DoneRecord::SetKey set);

    // What reading found wrong.
    RecordProblem problem() const { return problem_; }
    const std::string& folder() const { return folder_; }

    // The record as read; safe to consult from any thread while nobody
    // calls note() or save().
    std::optional<ContentHash> content_of(const FileStamp& stamp) const { return known_.content_of(stamp); }
    bool is_done(const ContentHash& content) const { return known_.is_done(set_, content); }

    // A file this run left holding content that its mode leaves as it is,
    // with the stamp it has now (none when it could not be taken).
    void note_done(const ContentHash& content, const std::optional<FileStamp>& stamp);

    // Adds what was noted to the record as it is on disk now, under the
    // lock, so that runs at the same time keep each other's entries, and
    // replaces the record whole. Nothing to do when nothing was noted or the
    // record is left alone.
    RecordProblem save();

   private:
    std::string folder_;
    DoneRecord::SetKey set_;
    DoneRecord known_;
    DoneRecord noted_;
    RecordProblem problem_ = RecordProblem::none;
};

}  // namespace driver
