// What handling one file has to say and still has to do, kept until its turn comes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/content_hash.h"
#include "driver/messages.h"
#include "platform/platform.h"
#include "platform/replace_file.h"

namespace driver {

// Told, from any thread, how many more of the file's bytes have been worked
// through, as a file's passes go on: for the progress display.
using WorkProgress = std::function<void(std::uint64_t bytes)>;

// For the record of files already done: the content a file holds once it
// is handled, which its mode leaves as it is, and the file's stamp then
// (taken after the rename for a file that is replaced).
struct DoneNote {
    common::ContentHash content;
    std::optional<platform::FileStamp> stamp;
};

// Files are prepared side by side but reported and replaced in order: each
// file's handling writes its messages here instead of to standard output,
// and leaves the step that changes the file on disk for later.
struct FileOutcome {
    // What handling the file printed, up to its replacement.
    std::string text;
    // A condition that ends the run (its whole message), met before the file
    // was touched; nothing is then left to do.
    std::optional<std::string> fatal;
    // The change still to be made to the file on disk: true when it was made.
    // Empty when nothing is left to do.
    std::function<bool()> replace;
    // Why replace() failed, when the system's own error no longer tells.
    std::function<std::string()> replace_failure;
    // The new content beside the file that replace() renames, written but
    // perhaps not yet synced: finished files sync theirs together first.
    std::shared_ptr<platform::PreparedReplacement> prepared;
    // Printed after replace() succeeded (FileLine::cannot_write when it failed).
    FileLine replaced_line = FileLine::rewritten;
    // The file could not be written or held in memory: a failure that other
    // files prepared at the same time may have caused (they took the room
    // on the disk, or the memory), to be tried again with the file alone.
    bool retry_alone = false;
    // Something about the file was wrong (a check found it broken): the run
    // is to end with status 1.
    bool failed = false;
    // To be added to the record of files already done once replace() has
    // succeeded; null when the record is not kept or the file is not one
    // to add (a header rebuilt in place, a file not handled).
    std::shared_ptr<DoneNote> done_note;
    // The file was already as its mode would write it: left as it is, its
    // name printed as a rewrite would print it.
    bool already_done = false;
    // Set when a failure left the file unchanged (and the run is to end with
    // status 1): why, and the remedy, in the words that follow "left
    // unchanged: " on standard error.
    std::string unchanged;
    // The bytes of the file the progress display was told of while it was
    // prepared; the rest of its size is counted when it is reported.
    std::uint64_t bytes_counted = 0;
    // The file could not be opened or read, so nothing about it is known.
    bool unread = false;
    // Passed over as a file of another kind before its first bytes were
    // judged (not a regular file, or too short and beginning like none of
    // ours), or as too short for a package header though it begins like one.
    bool other_kind = false;
    bool too_short = false;
    // The file's size before and after, for a file that replace() rewrites.
    std::uint64_t size_before = 0;
    std::uint64_t size_after = 0;
};

}  // namespace driver
