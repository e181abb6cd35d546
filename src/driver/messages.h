// The message table: the text each failure and finding of the libraries prints, and the driver's own lines.
//
// The libraries say what went wrong as a kind and the numbers it needs; this
// is the one place that turns them into words, and the one place that words
// what the driver itself says about a file or the run. The texts are those the tool
// has always printed, byte for byte, since scripts read them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbpf/errors.h"
#include "dbpf/header_repair.h"
#include "driver/record_store.h"
#include "platform/platform.h"
#include "s3pack/check.h"
#include "s3pack/errors.h"

namespace driver {

// A failure's message: the word that marks it ("FATAL: ", "FAIL: ",
// "ERROR: ") and the reason after it, without the line end, for standard
// output; and for the line on standard error that names the file left
// unchanged, why in a person's words and the remedy, where there is one.
struct Message {
    const char* prefix;
    std::string reason;
    std::string why{};
    const char* remedy = nullptr;

    // The message as printed, line end included.
    std::string text() const { return prefix + reason + "\n"; }
    // What follows "left unchanged: " on standard error.
    std::string unchanged() const { return remedy != nullptr ? why + "; " + remedy : why; }
};

Message message_of(const dbpf::Fatal& fatal);
Message message_of(const s3pack::Fatal& fatal);
Message message_of(const s3pack::Refused& refused);
// Running out of memory, which ends the run like a fatal condition.
Message out_of_memory();

// ---------------------------------------------------------------- standard error
//
// Files left unchanged because of a failure, one line each, with the reason
// and the remedy: "compressify: NAME: left unchanged: REASON".

std::string unchanged_line(const std::string& name, const std::string& reason);
// The count before "Done!": "2 files were left unchanged (see above)".
std::string unchanged_count_line(std::size_t files);

// Why a file that could not be opened was left unchanged; a missing name
// that begins with '-' was meant as an option.
std::string open_failure(platform::SystemError error, const std::string& name, bool for_writing);
// Why a file whose new content could not be written, or put in its place,
// was left unchanged.
std::string write_failure(platform::SystemError error);
// The rest: the file could not be read, is read-only, has a "DBPP" header
// that could not be rebuilt, or is a folder that could not be read.
std::string read_failure();
std::string read_only();
std::string header_not_rebuilt();
std::string folder_unreadable();

// Why --check finds a Sims3Pack's block broken.
std::string reason_of(const s3pack::BlockProblem& problem);

// The line a finding prints, line end included.
std::string finding_text(const dbpf::RepairFinding& finding);
std::string junk_magic_text(const s3pack::JunkMagic& magic);

// What was found on the way to a failure, in the order found, as printed
// before the failure's own message.
std::string findings_text(const dbpf::Fatal& fatal);
std::string findings_text(const s3pack::Fatal& fatal);

// The one line on standard error that says what went wrong with the record
// of files already done in folder, line end included; empty for none.
std::string record_problem_text(RecordProblem problem, const std::string& folder);
// The driver's own lines about one file, each naming it.
enum class FileLine {
    cannot_open,              // "Could not stat NAME"
    cannot_read,              // "ERROR: Couldn't read NAME!"
    not_sims3_package,        // "NAME: not a Sims3 package?" (a DBPF of another version)
    cannot_write,             // "ERROR: Couldn't write NAME!"
    cannot_open_for_writing,  // a package: "Couldn't open NAME for writing!"
    cannot_reopen_writable,   // a Sims3Pack: "ERROR: Couldn't reopen NAME as writeable!"
    rewritten,                // "NAME": the file was rewritten, or left as it was
    fixed_only,               // "NAME - fix only": its header was rebuilt in place
    folder_unreadable,        // "ERROR: Couldn't read folder NAME!"
    sound,                    // --check: "NAME: OK"
};

// The line, line end included.
std::string line_of(FileLine line, std::string_view path);
// "NAME: Bad file LENGTH!": too short for a package header.
std::string bad_file_line(std::string_view path, std::int64_t length);
// --check: "NAME: BROKEN: REASON", "NAME: REPAIRABLE: WHY (REMEDY)", and
// for a named file of another kind "NAME: SKIPPED: not a package or Sims3Pack".
std::string broken_line(std::string_view path, std::string_view reason);
std::string repairable_line(std::string_view path, std::string_view why, std::string_view remedy);
std::string skipped_line(std::string_view path);

// The option words: a letter that means nothing ("Unrecognized option 'x'"),
// and a long option that is unknown or has a bad value (--jobs).
std::string unrecognized_letter_line(char letter);
std::string bad_option_line(std::string_view word, bool bad_value);

// The end of a run: the summary of --stats, which says how many of the
// files were already done (left as they are) when any were, and "Done!".
std::string stats_line(std::uint64_t files, std::uint64_t already_done, std::uint64_t bytes_before,
                       std::uint64_t bytes_after);
std::string done_line();

// Appends to text what vprintf would print.
void append_formatted(std::string& text, const char* format, va_list args);

}  // namespace driver
