// The message table: the text each failure and finding of the libraries prints, and the driver's own lines.
#include "driver/messages.h"

#include <algorithm>
#include <cstdio>

#include "driver/options.h"

namespace driver {

namespace {

// Turns a failure, a finding or an event, together with its numbers, into finished text; nothing
// here prints. Each message_of() gives a Message whose prefix and reason make the standard output
// text and whose why and remedy make the reason for standard error. The Sims3Pack overloads of
// message_of() and findings_text() pass what concerns a packaged package on to the dbpf overloads.
// Functions that give a whole line end it with a newline, while those that give a reason leave it
// off, because the reason is set inside a line. No changing state is shared, so the calls need no
// order.
constexpr const char* PREFIX_FATAL = "FATAL: ";
constexpr const char* PREFIX_ERROR = "ERROR: ";

// Standard error's words: why a file was left unchanged, and what to do.
constexpr const char* HEADER_NOT_REBUILT = "its \"DBPP\" header could not be rebuilt from its index";
constexpr const char* NOT_READABLE_SIMS3PACK = "it begins like a Sims3Pack but is not one this tool can read";
// Message keeps prefix and remedy as bare pointers and does not own them, so they must point at
// text that outlives the Message, as these literals do. A string built by formatted() would be
// gone by the time it was read.
constexpr const char* REMEDY_FORCE_REPAIR = "-r rebuilds the header from the index";
// Used as a whole reason by open_failure() and write_failure(), not as a Message's remedy, so it
// carries both the cause and the advice with its own "; " between them.
constexpr const char* REMEDY_CLOSE_PROGRAM = "another program holds it open; close the game and run again";

// The attribute has the compiler check the arguments against the format: the format is argument 1
// and the values begin at 2. A std::string cannot go through the "..." and must be passed as
// c_str(), and a 64-bit or size_t value is cast to the type its conversion names.
[[gnu::format(printf, 1, 2)]] std::string formatted(const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    append_formatted(text, format, args);
    va_end(args);
    return text;
}

}  // namespace

// Also words the failure of a package inside a Sims3Pack, so each why must still read well after
// "a package in it: ". A why starts in lower case and has no full stop, since unchanged() may add
// "; " and the remedy after it.
Message message_of(const dbpf::Fatal& fatal) {
    using K = dbpf::FatalKind;
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new kind. A value without a case leaves the switch and gets the unknown failure below.
    switch (fatal.kind) {
        case K::header_not_rebuilt:
            // "FAIL: ", not "FATAL: ", as it has always been: deliberate.
            return {"FAIL: ", "Couldn't fix bad DBPF header!", HEADER_NOT_REBUILT};
        case K::not_dbpf:
            // "recognizeable" is spelt as it has always been: deliberate.
            return {PREFIX_FATAL, "Specified file is not recognizeable DBPF!", "a package in it is not a package"};
        case K::index_outside_file:
            return {PREFIX_FATAL, "DBPF index lies outside the file: Probably corrupt file",
                    "its index lies outside the file", REMEDY_FORCE_REPAIR};
        case K::index_too_short:
            // fatal.value is the number of entries here but an offset, printed in hexadecimal, in
            // the stream cases: 12 gives "12 entries", while 31 gives "0x1F". It goes to %u and %X
            // without a cast, so a wider type for it would need new conversions.
            return {PREFIX_FATAL,
                    formatted("DBPF index too short for its %u entries: Probably corrupt file", fatal.value),
                    formatted("its index is too short for its %u entries", fatal.value), REMEDY_FORCE_REPAIR};
        case K::resources_past_end:
            return {PREFIX_FATAL, "DBPF resources reach far past the end of the file: Probably corrupt file",
                    "its resources reach far past its end; it is damaged"};
        case K::resources_overlap:
            return {PREFIX_FATAL, "DBPF resources overlap far beyond the file's size: Probably corrupt file",
                    "its resources overlap far beyond its size; it is damaged"};
        case K::stream_does_not_decode:
            return {PREFIX_FATAL, formatted("Couldn't decompress data at 0x%X: Probably corrupt file", fatal.value),
                    formatted("its data at 0x%X does not decompress; it is damaged", fatal.value)};
        case K::new_stream_does_not_decode_back:
            return {PREFIX_FATAL,
                    formatted("New compressed data at 0x%X does not decode back to the original", fatal.value),
                    formatted("new compressed data at 0x%X did not decode back to the original", fatal.value)};
        case K::package_too_large:
            return {PREFIX_FATAL, "Package would exceed 4 GiB, beyond the reach of its 32-bit offsets",
                    "it would grow past 4 GiB, beyond what a package can hold"};
    }
    return {PREFIX_FATAL, "Unknown failure", "an unknown failure"};
}

Message message_of(const s3pack::Fatal& fatal) {
    using K = s3pack::FatalKind;
    // Signed, because the length cases have to show a negative number as it was read: -5 prints as
    // "-5", where %llu would print a huge one. The case that compares sizes casts fatal.value to
    // unsigned itself.
    const auto value = static_cast<long long>(fatal.value);
    switch (fatal.kind) {
        case K::unexpected_magic_length:
            // Asked, with "?", as it has always been: deliberate.
            return {PREFIX_ERROR, formatted("Got unexpected value %lld instead of 7?", value), NOT_READABLE_SIMS3PACK};
        case K::negative_manifest_length:
            return {PREFIX_ERROR, formatted("Got negative manifest length %lld!", value), NOT_READABLE_SIMS3PACK};
        case K::negative_length:
            return {PREFIX_ERROR,
                    formatted("Got negative length %lld for packaged file %llu!", value,
                              static_cast<unsigned long long>(fatal.block)),
                    formatted("its packaged file %llu has a negative length; it is damaged",
                              static_cast<unsigned long long>(fatal.block))};
        case K::more_than_file_can_back:
            // The order of the arguments matters, as both are plain byte counts: first what the
            // packaged files need, then the length of the file that should hold them.
            return {PREFIX_ERROR,
                    formatted("Sims3Pack needs %llu bytes of packaged data, more than a file of %llu bytes "
                              "can back!",
                              static_cast<unsigned long long>(fatal.value),
                              static_cast<unsigned long long>(fatal.file_length)),
                    "its packaged files need more bytes than the file holds; it is damaged"};
        case K::package_unusable:
            // The packaged package's own message, without saying which block holds it.
            if (fatal.package) {
                // The packaged package's prefix and reason are kept, so standard output reads as
                // it would for that package alone. Only the standard error side changes: "its
                // index lies outside the file" becomes "a package in it: its index lies outside
                // the file".
                Message message = message_of(*fatal.package);
                message.why = "a package in it: " + message.why;
                // Only a package on its own has its header rebuilt by -r.
                message.remedy = nullptr;
                return message;
            }
            // Without the package's own failure there is nothing to pass on, so this kind then
            // ends in the unknown failure below rather than reading an empty fatal.package.
            break;
    }
    return {PREFIX_ERROR, "Unknown failure", "an unknown failure"};
}

Message message_of(const s3pack::Refused& refused) {
    using K = s3pack::RefusalKind;
    // A size in bytes for the two cases that use it. The case of a block that cannot be rewritten
    // names refused.block and leaves this unused.
    const auto value = static_cast<unsigned long long>(refused.value);
    switch (refused.kind) {
        case K::data_area_too_large:
            return {PREFIX_ERROR,
                    formatted("Sims3Pack data area would be %llu bytes, 2 GiB or more; not written!", value),
                    "its packaged files would take 2 GiB or more"};
        case K::block_cannot_be_rewritten:
            return {PREFIX_ERROR,
                    formatted("Sims3Pack block %llu has an Offset, Length or Crc that cannot be rewritten; "
                              "not written!",
                              static_cast<unsigned long long>(refused.block)),
                    formatted("its block %llu could not be written back as it is",
                              static_cast<unsigned long long>(refused.block))};
        case K::manifest_too_large:
            return {PREFIX_ERROR,
                    formatted("Sims3Pack manifest would be %llu bytes, 2 GiB or more; not written!", value),
                    "its manifest would take 2 GiB or more"};
    }
    return {PREFIX_ERROR, "Unknown refusal", "an unknown refusal"};
}

// main() calls this after catching std::bad_alloc, when the stack has already been unwound and the
// locals of run() are gone. The strings of the Message are allocated only then.
Message out_of_memory() {
    return {PREFIX_FATAL, "Out of memory: the file is too large to be held in memory",
            "it is too large to be held in memory"};
}

// The reason must come without a line end, as Message::unchanged(), open_failure() and
// write_failure() give it; the newline is added here.
std::string unchanged_line(const std::string& name, const std::string& reason) {
    return "compressify: " + name + ": left unchanged: " + reason + "\n";
}

// One file has a text of its own because both noun and verb change. Zero is not special and would
// read "0 files were left unchanged", so leaving the line out is up to the caller.
std::string unchanged_count_line(std::size_t files) {
    return files == 1
               ? "1 file was left unchanged (see above)\n"
               : formatted("%llu files were left unchanged (see above)\n", static_cast<unsigned long long>(files));
}

// for_writing changes only the text for denied access, and name only the text for a missing file:
// "-x" that does not exist gets the hint about the order of options, "x" does not. Errors that say
// nothing useful about opening, such as a full disk, share the general sentence at the end.
std::string open_failure(platform::SystemError error, const std::string& name, bool for_writing) {
    switch (error) {
        case platform::SystemError::not_found:
            return name.starts_with("-") ? "no such file; options go before file names" : "no such file";
        case platform::SystemError::access_denied:
            return for_writing ? "it is read-only" : "permission to read it is denied";
        case platform::SystemError::in_use:
            return REMEDY_CLOSE_PROGRAM;
        case platform::SystemError::disk_full:
        case platform::SystemError::other:
            break;
    }
    return "it could not be opened";
}

std::string write_failure(platform::SystemError error) {
    switch (error) {
        case platform::SystemError::disk_full:
            return "the disk is full";
        case platform::SystemError::access_denied:
            // Names the folder, not the file: the new content is written beside the file and then
            // renamed over it, so denied access at this stage concerns the folder.
            return "its folder is read-only";
        case platform::SystemError::in_use:
            return REMEDY_CLOSE_PROGRAM;
        case platform::SystemError::not_found:
        case platform::SystemError::other:
            break;
    }
    return "it could not be written";
}

std::string read_failure() { return "it could not be read"; }
std::string read_only() { return "it is read-only"; }
// Gives callers the same constant that message_of() uses for this failure, so both ways of
// reporting it keep one wording.
std::string header_not_rebuilt() { return HEADER_NOT_REBUILT; }
std::string folder_unreadable() { return "the folder could not be read"; }

std::string finding_text(const dbpf::RepairFinding& finding) {
    switch (finding.kind) {
        case dbpf::RepairFinding::Kind::unrecognized_tail:
            // No "FATAL: " or "ERROR: " before a finding, as it has always been: deliberate.
            return formatted("Unrecognized compression tail 0x%X!\n", finding.value);
        case dbpf::RepairFinding::Kind::bad_index:
            // No "!" here, unlike the line above, as it has always been: deliberate.
            return formatted("Bad index: 0x%X\n", finding.value);
    }
    return {};
}

// When no byte is zero, the search stops at the end of the array and all of the bytes are shown.
// For the bytes A, B, 0, C the text has 'AB', and a leading zero leaves the quotes empty.
std::string junk_magic_text(const s3pack::JunkMagic& magic) {
    // The bytes are printed as they are, up to the first zero byte, as they always have been: deliberate.
    const auto end = std::find(magic.begin(), magic.end(), std::uint8_t{0});
    std::string text = "ERROR: Got junk '";
    text.append(magic.begin(), end);
    text += "' instead of 'TS3Pack'!\n";
    return text;
}

// The texts are cut at 159 characters by snprintf, so a longer wording needs a larger buffer. What
// stated and actual hold depends on the fault: a Length and the bytes left for it in one case, the
// total that the blocks name and the file's length in another.
std::string reason_of(const s3pack::BlockProblem& problem) {
    // --check's own wording: no rewrite prints these.
    char text[160];
    const auto stated = static_cast<long long>(problem.stated);
    const auto actual = static_cast<long long>(problem.actual);
    switch (problem.fault) {
        case s3pack::BlockFault::negative_length:
            std::snprintf(text, sizeof text, "block %zu: its Length %lld is negative", problem.block, stated);
            break;
        // With stated 500 and actual 300, block 2 gives "block 2: its Length 500 runs past the end
        // of the file (300 bytes there)".
        case s3pack::BlockFault::outside_file:
            std::snprintf(text, sizeof text,
                          "block %zu: its Length %lld runs past the end of the file (%lld bytes there)", problem.block,
                          stated, actual);
            break;
        case s3pack::BlockFault::more_than_file_can_back:
            std::snprintf(text, sizeof text,
                          "block %zu: the blocks name %lld bytes, more than a file of %lld bytes can back",
                          problem.block, stated, actual);
            break;
        // Here actual is printed before stated, the reverse of the cases above, because the
        // sentence starts with how far the package reaches.
        case s3pack::BlockFault::package_outside_length:
            std::snprintf(text, sizeof text, "block %zu: its package reaches %lld bytes, beyond its Length %lld",
                          problem.block, actual, stated);
            break;
        case s3pack::BlockFault::crc_unreadable:
            std::snprintf(text, sizeof text, "block %zu: its Crc is not a 64-bit hexadecimal number", problem.block);
            break;
        // The checksums have fields of their own, unsigned and printed in hexadecimal without
        // leading zeros, so 0x00AB shows as "AB".
        case s3pack::BlockFault::crc_mismatch:
            std::snprintf(text, sizeof text, "block %zu: its Crc %llX does not match its data (%llX)", problem.block,
                          static_cast<unsigned long long>(problem.stated_crc),
                          static_cast<unsigned long long>(problem.actual_crc));
            break;
    }
    return text;
}

std::string findings_text(const dbpf::Fatal& fatal) {
    std::string text;
    for (const dbpf::RepairFinding& finding : fatal.findings) text += finding_text(finding);
    return text;
}

// The junk magic comes before the findings of the packaged package, which keeps the order in which
// they were found. Either may be absent, and with neither the result is empty, so it can be
// printed before the failure's message without a test.
std::string findings_text(const s3pack::Fatal& fatal) {
    std::string text;
    if (fatal.junk_magic) text += junk_magic_text(*fatal.junk_magic);
    if (fatal.package) text += findings_text(*fatal.package);
    return text;
}

// The pointer taken from folder is used only during this call. When there is no cache folder,
// folder is not used at all and the text names the environment variable to set instead.
std::string record_problem_text(RecordProblem problem, const std::string& folder) {
    // On standard error, for people; every file is handled all the same.
    const char* name = folder.c_str();
    switch (problem) {
        case RecordProblem::none:
            return {};
        case RecordProblem::no_folder:
            return "compressify: no cache folder for the record of files already done (set COMPRESSIFY_CACHE_DIR); "
                   "every file is "
                   "read again next time.\n";
        case RecordProblem::unreadable:
            return formatted("compressify: the record of files already done in %s cannot be read; it is left alone.\n",
                             name);
        case RecordProblem::damaged:
            return formatted("compressify: the record of files already done in %s was damaged; it is started afresh.\n",
                             name);
        case RecordProblem::other_format:
            return formatted(
                "compressify: the record of files already done in %s is a later version's; it is left alone.\n", name);
        case RecordProblem::unwritable:
            return formatted(
                "compressify: the record of files already done could not be saved in %s; the files handled now are "
                "read again next time.\n",
                name);
    }
    return {};
}

// The path is copied into a string first, since a string_view cannot be joined to a literal with
// +. Each FileLine has its own case, so the return after the switch serves only a value outside
// the enumeration.
std::string line_of(FileLine line, std::string_view path) {
    const std::string name(path);
    switch (line) {
        case FileLine::cannot_open:
            // "stat", as it has always been, though the file is opened: deliberate.
            return "Could not stat " + name + "\n";
        case FileLine::cannot_read:
            return "ERROR: Couldn't read " + name + "!\n";
        case FileLine::not_sims3_package:
            return name + ": not a Sims3 package?\n";
        case FileLine::cannot_write:
            return "ERROR: Couldn't write " + name + "!\n";
        case FileLine::cannot_open_for_writing:
            return "Couldn't open " + name + " for writing!\n";
        case FileLine::cannot_reopen_writable:
            // "writeable" is spelt as it has always been: deliberate.
            return "ERROR: Couldn't reopen " + name + " as writeable!\n";
        case FileLine::rewritten:
            return name + "\n";
        case FileLine::fixed_only:
            return name + " - fix only\n";
        case FileLine::folder_unreadable:
            return "ERROR: Couldn't read folder " + name + "!\n";
        case FileLine::sound:
            return name + ": OK\n";
    }
    return name + "\n";
}

// The path is joined on rather than passed to %s, because a string_view need not end in a zero
// byte. The length is that of a file too short for a package header, so it fits the int that %d
// takes.
std::string bad_file_line(std::string_view path, std::int64_t length) {
    return std::string(path) + formatted(": Bad file %d!\n", static_cast<int>(length));
}

std::string broken_line(std::string_view path, std::string_view reason) {
    return std::string(path) + ": BROKEN: " + std::string(reason) + "\n";
}

// A Message's remedy may be null, and a string_view must not be made from a null pointer, so the
// caller has to have a remedy before calling this. A full line reads "NAME: REPAIRABLE: its index
// lies outside the file (-r rebuilds the header from the index)".
std::string repairable_line(std::string_view path, std::string_view why, std::string_view remedy) {
    return std::string(path) + ": REPAIRABLE: " + std::string(why) + " (" + std::string(remedy) + ")\n";
}

std::string skipped_line(std::string_view path) {
    return std::string(path) + ": SKIPPED: not a package or Sims3Pack\n";
}

std::string unrecognized_letter_line(char letter) { return formatted("Unrecognized option '%c'\n", letter); }

std::string bad_option_line(std::string_view word, bool bad_value) {
    if (bad_value) {
        // The upper limit is taken from MAX_JOBS, so the message follows a change of that
        // constant.
        return "Bad value in '" + std::string(word) + "': a whole number from 1 to " + std::to_string(MAX_JOBS) +
               " is needed\n";
    }
    return "Unknown option '" + std::string(word) + "'\n";
}

std::string stats_line(std::uint64_t files, std::uint64_t already_done, std::uint64_t bytes_before,
                       std::uint64_t bytes_after) {
    // The sizes are unsigned, so the smaller is always subtracted from the larger and the
    // direction is kept in saved; a plain difference would wrap round when the files grew. Equal
    // sizes count as saved, with 0 bytes.
    const bool saved = bytes_after <= bytes_before;
    const std::uint64_t change = saved ? bytes_before - bytes_after : bytes_after - bytes_before;
    // From 1000 bytes to 600 gives "saved 400 bytes (40.0%)", and from 1000 to 1250 "grew by 250
    // bytes (25.0%)". With nothing before there is no ratio to take, so 0.0 stands in for a
    // division by zero.
    const double percent =
        bytes_before == 0 ? 0.0 : 100.0 * static_cast<double>(change) / static_cast<double>(bytes_before);
    std::string line = formatted("Rewritten: %llu files", static_cast<unsigned long long>(files));
    if (already_done > 0) line += formatted(" (%llu already done)", static_cast<unsigned long long>(already_done));
    return line + formatted(", %llu bytes before, %llu bytes after, %s %llu bytes (%.1f%%)\n",
                            static_cast<unsigned long long>(bytes_before), static_cast<unsigned long long>(bytes_after),
                            saved ? "saved" : "grew by", static_cast<unsigned long long>(change), percent);
}

std::string done_line() { return "Done!\n"; }

// Formats twice: the first vsnprintf only measures, the second writes at the end of text. No
// argument may point into text itself, as the resize can move its characters. An empty result or a
// formatting error leaves text as it was.
void append_formatted(std::string& text, const char* format, va_list args) {
    va_list again;
    // The first vsnprintf uses up args, so the second needs a copy made beforehand.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    if (n > 0) {
        const std::size_t at = text.size();
        // One byte more than the text needs, for the zero that vsnprintf writes, which the last
        // resize then drops. Appending "123" to "ab" has n = 3 and at = 2: the string grows to 6,
        // then shrinks to 5.
        text.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data() + at, static_cast<std::size_t>(n) + 1, format, again);
        text.resize(at + static_cast<std::size_t>(n));
    }
    // Stands outside the if because a va_copy must be ended on every path; args itself is ended by
    // the caller, as formatted() does.
    va_end(again);
}

}  // namespace driver
