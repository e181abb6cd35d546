// The work on one file: the front of its pipeline (header repair and the test of its kind), and its finish.
//
// Both kinds are read whole into one buffer, and the input is closed before
// anything is written.
#include "driver/file_work.h"

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/content_hash.h"
#include "dbpf/errors.h"
#include "dbpf/header.h"
#include "dbpf/header_repair.h"
#include "dbpf/package_kind.h"
#include "driver/file_start.h"
#include "driver/messages.h"
#include "driver/pipelines.h"
#include "platform/file_io.h"
#include "s3pack/errors.h"
#include "s3pack/s3pack.h"

namespace driver {

namespace {

// A file the record knows its mode leaves as it is: not converted and not
// replaced, its name printed as a rewrite would print it.
void leave_done(const FileStart& start, DoneNote note, FileOutcome& outcome) {
    outcome.already_done = true;
    outcome.done_note = std::make_shared<DoneNote>(std::move(note));
    outcome.size_before = outcome.size_after = static_cast<std::uint64_t>(start.length);
    outcome.replace = [] { return true; };
}

// The front of the pipeline, up to the hand-over to the package or Sims3Pack
// pipeline. Throws the libraries' fatal conditions on a file it cannot use.
void handle(const char* path, const Options& options, bool walked, FileOutcome& outcome, dbpf::PassContext& context,
            const WorkProgress& progress, const MemoryClaim& claim, const RecordStore* record) {
    const bool fix_only = options.mode == Mode::fix_only;
    // Fix only may write the header back through the file's descriptor; so
    // under it, a file that opens at all may be written.
    std::optional<FileStart> start = start_file(path, fix_only, walked, outcome);
    if (!start) return;
    dbpf::PackageHeader header;
    header.raw = start->first_bytes;

    std::shared_ptr<const platform::FileBuffer> contents;
    if (dbpf::package_kind(header.raw) == dbpf::PackageKind::header_to_rebuild) {
        contents = read_contents(*start, true);
        if (!contents) {
            outcome.text += line_of(FileLine::cannot_read, path);
            outcome.unchanged = read_failure();
            return;
        }
        // On failure the repair says what it found and leaves header as it was read.
        const dbpf::HeaderRepair repair = dbpf::repair_header(contents->bytes(), header, options.force_repair);
        if (repair.finding) outcome.text += finding_text(*repair.finding);
        // Left as read: under -f its own bytes are written back, and
        // otherwise the file is passed over.
        if (!repair) outcome.unchanged = header_not_rebuilt();
        if (fix_only) {
            // Only the 96 header bytes change; one small write either happens
            // or not, and it is synced before success is reported.
            if (options.dry_run) {
                outcome.replace = [] { return true; };
            } else {
                outcome.replace = [file = start->file, header] {
                    return platform::write_all_at(*file, 0, header.raw) && platform::sync_file(*file) && file->close();
                };
            }
            outcome.replaced_line = FileLine::fixed_only;
            outcome.size_before = outcome.size_after = static_cast<std::uint64_t>(start->length);
            return;
        }
    }

    // A "DBPP" header whose repair failed is still "DBPP" here and, with no
    // "TS3Pack" behind it, is passed over without another message.
    const dbpf::PackageKind kind = dbpf::package_kind(header.raw);
    if (kind == dbpf::PackageKind::other_version) {
        outcome.text += line_of(FileLine::not_sims3_package, path);
        return;
    }
    const bool package = kind == dbpf::PackageKind::package;
    if (!package && !s3pack::starts_like_sims3pack(start->first_bytes)) return;

    // The record of files already done is consulted for a file as it was
    // found; the tool never writes a header to be rebuilt, so such a file is
    // never done. A file that cannot be written is handled in full, which
    // says so as a rewrite would.
    const bool consult = record != nullptr && !contents && (fix_only || platform::can_open_for_writing(path));
    std::optional<platform::FileStamp> stamp;
    if (consult) {
        stamp = platform::file_stamp(*start->file);
        if (stamp) {
            if (const std::optional<common::ContentHash> known = record->content_of(*stamp);
                known && record->is_done(*known)) {
                leave_done(*start, {*known, stamp}, outcome);
                return;
            }
        }
    }
    if (!contents) {
        contents = read_contents(*start, package);
        if (!contents) {
            outcome.text += line_of(FileLine::cannot_read, path);
            outcome.unchanged = read_failure();
            return;
        }
    }
    // Only a file read whole has a content to look up and to note (a
    // package's reach ends at 4 GiB).
    if (record != nullptr && contents->bytes().size() == contents->file_length()) {
        DoneNote note{common::content_hash(contents->bytes()), stamp};
        if (consult && record->is_done(note.content)) {
            leave_done(*start, std::move(note), outcome);
            return;
        }
        outcome.done_note = std::make_shared<DoneNote>(std::move(note));
    }
    start.reset();
    if (package) {
        package_pipeline(path, walked, fix_only, std::move(contents), options, outcome, context, progress, claim);
    } else {
        s3pack_pipeline(path, walked, fix_only, std::move(contents), options, outcome, context, progress, claim);
    }
}

}  // namespace

FileOutcome prepare_file(const char* path, const Options& options, bool walked, dbpf::PassContext& context,
                         const WorkProgress& progress, const MemoryClaim& claim, const RecordStore* record) {
    FileOutcome outcome;
    try {
        handle(path, options, walked, outcome, context, progress, claim, record);
    } catch (const dbpf::Fatal& fatal) {
        outcome.text += findings_text(fatal);
        Message message = message_of(fatal);
        // The header was rebuilt from the index already, and that did not do.
        if (options.force_repair) message.remedy = nullptr;
        outcome.fatal = message.text();
        outcome.unchanged = message.unchanged();
    } catch (const s3pack::Fatal& fatal) {
        outcome.text += findings_text(fatal);
        outcome.fatal = message_of(fatal).text();
        outcome.unchanged = message_of(fatal).unchanged();
    } catch (const std::bad_alloc&) {
        outcome.fatal = out_of_memory().text();
        outcome.unchanged = out_of_memory().unchanged();
        outcome.retry_alone = true;
    }
    if (outcome.fatal) {
        outcome.replace = nullptr;
        outcome.prepared.reset();
    }
    if (!outcome.replace) outcome.done_note = nullptr;
    return outcome;
}

namespace {

// Makes the one change outcome leaves, its new content already durable.
FinishStatus replace_now(FileOutcome& outcome) {
    if (!outcome.replace) return FinishStatus::nothing_to_do;
    const bool replaced = outcome.replace();
    outcome.replace = nullptr;
    if (!replaced) {
        outcome.unchanged =
            outcome.replace_failure ? outcome.replace_failure() : write_failure(platform::last_system_error());
    }
    return replaced ? FinishStatus::replaced : FinishStatus::not_written;
}

}  // namespace

std::optional<std::size_t> finish_files(std::span<FileOutcome* const> outcomes, std::span<FinishStatus> finished,
                                        std::vector<platform::FileHandle>& replaced) {
    std::vector<platform::PreparedReplacement*> prepared;
    std::vector<std::size_t> prepared_at;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        if (outcomes[k]->replace && outcomes[k]->prepared) {
            prepared.push_back(outcomes[k]->prepared.get());
            prepared_at.push_back(k);
        }
    }
    const platform::SyncResult synced = platform::sync_together(prepared);
    const std::size_t end = synced.ok ? outcomes.size() : prepared_at[synced.first_failed];
    for (std::size_t k = 0; k < end; ++k) finished[k] = replace_now(*outcomes[k]);
    for (platform::FileHandle& file :
         platform::sync_folders(std::span(prepared).first(synced.ok ? prepared.size() : synced.first_failed))) {
        replaced.push_back(std::move(file));
    }
    for (std::size_t k = 0; k < end; ++k) outcomes[k]->prepared.reset();
    if (synced.ok) return std::nullopt;
    return end;
}

FinishStatus finish_file(FileOutcome& outcome) {
    FileOutcome* const one[] = {&outcome};
    FinishStatus finished[] = {FinishStatus::nothing_to_do};
    std::vector<platform::FileHandle> replaced;
    if (finish_files(one, finished, replaced)) {
        // Its new content could not be made durable: it is not renamed.
        outcome.unchanged = outcome.replace_failure();
        outcome.replace = nullptr;
        outcome.prepared.reset();
        return FinishStatus::not_written;
    }
    return finished[0];
}

}  // namespace driver
