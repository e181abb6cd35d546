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
#include <span>
#include <utility>

#include "common/content_hash.h"
#include "dbpf/package.h"
#include "driver/messages.h"
#include "platform/file_sink.h"
#include "platform/replace_file.h"
#include "s3pack/s3pack.h"

namespace driver {

namespace {

// Held by any file besides its bytes and what a pass makes.
constexpr std::uint64_t FILE_OVERHEAD = 1 << 20;

// What a dry run writes to: counts the bytes, and hashes them when given a
// hasher.
class MeasuringHashSink final : public common::ByteSink {
   public:
    explicit MeasuringHashSink(common::ContentHasher* hasher) : hasher_(hasher) {}
    void put(std::span<const std::uint8_t> bytes) override {
        count_ += bytes.size();
        if (hasher_ != nullptr) hasher_->update(bytes);
    }
    std::uint64_t count() const { return count_; }

   private:
    common::ContentHasher* hasher_;
    std::uint64_t count_ = 0;
};

// While it lives, the context's passes tell progress how far they have come;
// the context outlives the file, the observer does not.
class ProgressHeard {
   public:
    ProgressHeard(dbpf::PassContext& context, const WorkProgress& progress) : context_(context) {
        context_.on_progress(progress);
    }
    ~ProgressHeard() { context_.on_progress({}); }
    ProgressHeard(const ProgressHeard&) = delete;
    ProgressHeard& operator=(const ProgressHeard&) = delete;

   private:
    dbpf::PassContext& context_;
};

// Writes the new content through write_content beside the file and leaves
// the rename to outcome.replace, or says that the file could not be written.
// A dry run only measures the new content, and leaves nothing to do.
// With the record of files already done kept (outcome.done_note holds the
// file's own content), the new content is hashed as it is written or
// measured: a file whose rewrite changes no byte is left as it is, and
// otherwise the note takes the new content, and the stamp the file has
// after the rename.
void prepare(const char* path, bool walked, FileOutcome& outcome, std::uint64_t size_before, bool dry_run,
             const std::function<void(common::ByteSink&)>& write_content) {
    outcome.size_before = size_before;
    const std::shared_ptr<DoneNote> note = outcome.done_note;
    std::optional<common::ContentHasher> hasher;
    if (note) hasher.emplace();
    const auto same_bytes = [&](std::uint64_t size_after) {
        return note && size_after == size_before && hasher->digest() == note->content;
    };
    if (dry_run) {
        MeasuringHashSink sink(hasher ? &*hasher : nullptr);
        write_content(sink);
        outcome.size_after = sink.count();
        outcome.already_done = same_bytes(sink.count());
        outcome.replace = [] { return true; };
        return;
    }
    std::uint64_t size_after = 0;
    bool unchanged = false;
    platform::SystemError failure = platform::SystemError::other;
    // A file found in a folder that has become a link since is not followed.
    std::shared_ptr<platform::PreparedReplacement> prepared = platform::prepare_replacement(
        path,
        [&](const platform::FileHandle& file) {
            platform::FileSink sink(file, hasher ? &*hasher : nullptr);
            write_content(sink);
            const bool written = sink.finish();
            size_after = sink.written();
            // Nothing to rename: dropping the new file keeps the old one, its
            // times and its links as they are.
            unchanged = written && same_bytes(size_after);
            return written && !unchanged;
        },
        !walked, &failure, true);
    if (unchanged) {
        outcome.size_after = size_after;
        outcome.already_done = true;
        outcome.replace = [] { return true; };
        return;
    }
    if (!prepared) {
        outcome.text += line_of(FileLine::cannot_write, path);
        outcome.unchanged = write_failure(failure);
        outcome.retry_alone = true;
        outcome.done_note = nullptr;
        return;
    }
    outcome.size_after = size_after;
    if (note) {
        note->content = hasher->digest();
        note->stamp.reset();
        outcome.replace = [prepared, note] { return prepared->commit(&note->stamp); };
    } else {
        outcome.replace = [prepared] { return prepared->commit(); };
    }
    outcome.replace_failure = [prepared] { return write_failure(prepared->failure()); };
    outcome.prepared = std::move(prepared);
}

// What the pass mode asks for may hold of package besides the file's own
// bytes: each stream it decodes held decoded (the default mode decodes no
// stream the compressor cannot take; it keeps that one as stored), and the
// new bytes made from content that is stored plain.
std::uint64_t pass_need(const dbpf::Package& package, Mode mode) {
    if (mode != Mode::decompress && mode != Mode::recompress) return 0;
    std::uint64_t need = 0;
    for (const dbpf::StoredData& data : package.stored_data()) {
        const std::uint64_t decoded = data.storage().mem_size;
        if (mode == Mode::decompress || data.fits_compressor()) {
            need += std::max<std::uint64_t>(decoded, data.stored_size());
        }
    }
    return need;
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

void package_pipeline(const char* path, bool walked, bool writable,
                      std::shared_ptr<const platform::FileBuffer> contents, const Options& options,
                      FileOutcome& outcome, dbpf::PassContext& context, const WorkProgress& progress,
                      const MemoryClaim& claim) {
    auto package = std::make_unique<dbpf::Package>(contents->bytes(), 0, 0, options.force_repair, contents);
    const std::uint64_t size_before = contents->file_length();
    if (reaches_past_what_was_read(*package, *contents)) {
        outcome.text += line_of(FileLine::cannot_read, path);
        outcome.unchanged = read_failure();
        return;
    }
    const std::uint64_t held = contents->bytes().size();
    contents.reset();
    // The run stopped while this file waited for memory: nothing of it is kept.
    if (!raise_claim(claim, FILE_OVERHEAD + held + pass_need(*package, options.mode))) return;

    const ProgressHeard heard(context, progress);
    if (options.mode == Mode::decompress) {
        package->decompress(context);
    } else if (options.mode == Mode::recompress) {
        package->compress(context);
    }

    if (!writable && !platform::can_open_for_writing(path)) {
        outcome.text += line_of(FileLine::cannot_open_for_writing, path);
        outcome.unchanged = read_only();
        return;
    }
    prepare(path, walked, outcome, size_before, options.dry_run,
            [&package](common::ByteSink& sink) { package->write(sink); });
}

void s3pack_pipeline(const char* path, bool walked, bool writable, std::shared_ptr<const platform::FileBuffer> contents,
                     const Options& options, FileOutcome& outcome, dbpf::PassContext& context,
                     const WorkProgress& progress, const MemoryClaim& claim) {
    auto pack = std::make_unique<s3pack::Sims3Pack>(contents->bytes(), 0, contents);
    if (pack->junk_magic) outcome.text += junk_magic_text(*pack->junk_magic);
    const std::uint64_t size_before = contents->file_length();
    const std::uint64_t held = contents->bytes().size();
    contents.reset();
    std::uint64_t need = FILE_OVERHEAD + held;
    for (const auto& item : pack->items) {
        if (const dbpf::Package* package = item->file.package()) need += pass_need(*package, options.mode);
    }
    // The run stopped while this file waited for memory: nothing of it is kept.
    if (!raise_claim(claim, need)) return;

    const ProgressHeard heard(context, progress);
    try {
        if (options.mode == Mode::decompress) {
            pack->decompress(context);
        } else if (options.mode == Mode::recompress) {
            pack->recompress(context);
        }
    } catch (const s3pack::Refused& refused) {
        outcome.text += message_of(refused).text();
        outcome.unchanged = message_of(refused).unchanged();
        return;
    }

    if (!writable && !platform::can_open_for_writing(path)) {
        outcome.text += line_of(FileLine::cannot_reopen_writable, path);
        outcome.unchanged = read_only();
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
        outcome.unchanged = message_of(refused).unchanged();
        return;
    }
    prepare(path, walked, outcome, size_before, options.dry_run,
            [&pack, &layout](common::ByteSink& sink) { pack->write(sink, layout); });
}

}  // namespace driver
