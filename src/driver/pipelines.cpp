// The package and Sims3Pack pipelines: load from memory, run one pass, write the new file beside the old.
//
// Memory. A package's resources, and a Sims3Pack's packaged files and their
// resources, borrow their bytes from the file's buffer until a pass replaces
// them, and the new file streams straight into the file that replaces the old
// one: either kind costs its size plus what the pass makes anew. A Sims3Pack
// is measured (every packaged file's Length and Crc) before anything is
// written, so a container that cannot be written is refused first.
//
// Neither replaces the file itself: each leaves the new content synced beside
// it and the rename to the caller (FileOutcome::replace), so that files
// prepared side by side are still replaced in order.
#include "driver/pipelines.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "common/content_hash.h"
#include "dbpf/package.h"
#include "driver/messages.h"
#include "platform/file_sink.h"
#include "platform/replace_file.h"
#include "s3pack/s3pack.h"

namespace driver {

namespace {

// Writes the new content through write_content beside the file and leaves
// the rename to outcome.replace, or says that the file could not be written.
// With the record of files already done kept (outcome.done_note holds the
// file's own content), the new content is hashed as it is written: a file
// whose rewrite changes no byte is left as it is, and otherwise the note
// takes the new content, and the stamp the file has after the rename.
void prepare(const char* path, bool walked, FileOutcome& outcome, std::uint64_t size_before,
             const std::function<bool(platform::FileSink&)>& write_content) {
    std::uint64_t size_after = 0;
    const std::shared_ptr<DoneNote> note = outcome.done_note;
    std::optional<common::ContentHasher> hasher;
    if (note) hasher.emplace();
    bool unchanged = false;
    // A file found in a folder that has become a link since is not followed.
    std::shared_ptr<platform::PreparedReplacement> prepared = platform::prepare_replacement(
        path,
        [&](const platform::FileHandle& file) {
            platform::FileSink sink(file, hasher ? &*hasher : nullptr);
            const bool written = write_content(sink);
            size_after = sink.written();
            // Nothing to rename: dropping the new file keeps the old one, its
            // times and its links as they are.
            unchanged = written && note && size_after == size_before && hasher->digest() == note->content;
            return written && !unchanged;
        },
        !walked);
    outcome.size_before = size_before;
    outcome.size_after = size_after;
    if (unchanged) {
        outcome.already_done = true;
        outcome.replace = [] { return true; };
        return;
    }
    if (!prepared) {
        outcome.text += line_of(FileLine::cannot_write, path);
        outcome.retry_alone = true;
        outcome.done_note = nullptr;
        return;
    }
    if (note) {
        note->content = hasher->digest();
        note->stamp.reset();
        outcome.replace = [prepared, note] { return prepared->commit(&note->stamp); };
    } else {
        outcome.replace = [prepared] { return prepared->commit(); };
    }
}

}  // namespace

bool reaches_past_what_was_read(const dbpf::Package& package, const platform::FileBuffer& contents) {
    const std::uint64_t read = contents.bytes().size();
    if (contents.file_length() <= read) return false;
    const auto data = package.stored_data();
    return std::any_of(data.begin(), data.end(), [read](const dbpf::StoredData& d) {
        return std::uint64_t{d.storage().offset} + d.stored_size() > read;
    });
}

void package_pipeline(const char* path, bool walked, std::shared_ptr<const platform::FileBuffer> contents,
                      const Options& options, FileOutcome& outcome) {
    auto package = std::make_unique<dbpf::Package>(contents->bytes(), 0, 0, options.force_repair, contents);
    const std::uint64_t size_before = contents->file_length();
    if (reaches_past_what_was_read(*package, *contents)) {
        outcome.text += line_of(FileLine::cannot_read, path);
        return;
    }
    contents.reset();

    dbpf::PassWorkers workers(common::WorkerPool::shared());
    dbpf::PassContext context(workers);
    if (options.mode == Mode::decompress) {
        package->decompress(context);
    } else if (options.mode == Mode::recompress) {
        package->compress(context);
    }

    if (!platform::can_open_for_writing(path)) {
        outcome.text += line_of(FileLine::cannot_open_for_writing, path);
        return;
    }
    prepare(path, walked, outcome, size_before, [&package](platform::FileSink& sink) {
        package->write(sink);
        return sink.finish();
    });
}

void s3pack_pipeline(const char* path, bool walked, std::shared_ptr<const platform::FileBuffer> contents,
                     const Options& options, FileOutcome& outcome) {
    auto pack = std::make_unique<s3pack::Sims3Pack>(contents->bytes(), 0, contents);
    if (pack->junk_magic) outcome.text += junk_magic_text(*pack->junk_magic);
    const std::uint64_t size_before = contents->file_length();
    contents.reset();

    dbpf::PassWorkers workers(common::WorkerPool::shared());
    dbpf::PassContext context(workers);
    try {
        if (options.mode == Mode::decompress) {
            pack->decompress(context);
        } else if (options.mode == Mode::recompress) {
            pack->recompress(context);
        }
    } catch (const s3pack::Refused& refused) {
        outcome.text += message_of(refused).text();
        return;
    }

    if (!platform::can_open_for_writing(path)) {
        outcome.text += line_of(FileLine::cannot_reopen_writable, path);
        return;
    }
    // Without a single packaged-file block there is nothing to recompute, and
    // a rewrite would only add a second closing tag: the file stays as it is.
    if (pack->items.empty()) {
        outcome.text += line_of(FileLine::rewritten, path);
        return;
    }
    s3pack::Sims3Pack::Layout layout;
    try {
        layout = pack->lay_out();
    } catch (const s3pack::Refused& refused) {
        outcome.text += message_of(refused).text();
        return;
    }
    prepare(path, walked, outcome, size_before, [&pack, &layout](platform::FileSink& sink) {
        pack->write(sink, layout);
        return sink.finish();
    });
}

}  // namespace driver
