// The work on one file: prepared up to the change on disk, then finished by making that change.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "dbpf/pass_context.h"
#include "driver/file_outcome.h"
#include "driver/memory_claim.h"
#include "driver/options.h"
#include "driver/record_store.h"

namespace driver {

// Handles one file up to the change on disk: tells its kind, then repairs,
// compresses, decompresses or rewrites it as options.mode asks (not
// Mode::check), with the new content written beside the file and synced.
// Prints nothing: what it has to say, a condition that ends the run, and the
// rename still to be made are in the outcome. A file found in a folder
// (walked) that is too short for a package and does not begin like one is
// passed over without a message. Its passes run with context, the calling
// thread's own, and tell progress, if given, how far they have come; a
// package or a Sims3Pack asks claim for the memory its pass will hold before it decodes
// anything. With a record of files already done, a file it knows the mode
// leaves as it is is left as it is (the outcome says so, with its name to
// print as a rewrite would), and what the file holds once handled is in the
// outcome's note.
FileOutcome prepare_file(const char* path, const Options& options, bool walked, dbpf::PassContext& context,
                         const WorkProgress& progress = {}, const MemoryClaim& claim = {},
                         const RecordStore* record = nullptr);

// What finish_file() did.
enum class FinishStatus {
    nothing_to_do,  // the outcome left no change to make
    replaced,       // the change was made: outcome.replaced_line is to be printed
    not_written,    // the change failed and the file is as it was: FileLine::cannot_write
};

// Makes the change prepare_file() left to do, once: its new content made
// durable, the rename, the rename made durable.
FinishStatus finish_file(FileOutcome& outcome);

// Makes the changes prepare_file() left for a run of files, in their order,
// at less cost than one after another: the new content of all of them made
// durable together, then each renamed, then their folders synced, each
// once; finished[k] tells what finishing outcomes[k] did. When the new
// content of one cannot be made durable, the files before it are finished
// and its index is returned: it and the files after it are left as they
// were, their changes still to make (or drop). The files replaced, where
// they were held open, are added to replaced: closing them frees their space,
// best done on another thread.
std::optional<std::size_t> finish_files(std::span<FileOutcome* const> outcomes, std::span<FinishStatus> finished,
                                        std::vector<platform::FileHandle>& replaced);

}  // namespace driver
