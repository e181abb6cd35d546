// --check: whether the tool could rewrite a file safely, said in one line, with nothing written.
//
// A file is sound when every step the rewrite takes before writing would
// succeed: its header is usable as it stands, the package loads, every
// compressed resource decodes to its size, the decoded package fits; and for
// a Sims3Pack, when its manifest describes the data stored (every block's
// range inside the file, its package within its Length, its Crc right), its
// packaged packages are sound and it could be written back.
// The reason given for a broken file is the reason of the message the
// rewrite would print (messages.h): without its "FATAL: " or "ERROR: " and
// its line end.
#include "driver/check.h"

#include <memory>
#include <new>
#include <string>

#include "common/bytes.h"
#include "dbpf/errors.h"
#include "dbpf/header.h"
#include "dbpf/package.h"
#include "dbpf/package_kind.h"
#include "driver/file_start.h"
#include "driver/messages.h"
#include "driver/pipelines.h"
#include "s3pack/check.h"
#include "s3pack/s3pack.h"

namespace driver {

namespace {

// What the check says of a file: OK, REPAIRABLE (the content is intact and
// a mode named in the remedy repairs it) or BROKEN.
struct Verdict {
    enum class Kind { ok, repairable, broken };
    Kind kind = Kind::ok;
    std::string why{};
    std::string remedy{};
};

Verdict broken(std::string why) { return {Verdict::Kind::broken, std::move(why), {}}; }

// The block faults that leave every packaged file's bytes where the loader
// finds them, and that the rewrite under -f (any rewrite) puts right: a
// stale Crc, or a Length too short for the package it holds.
bool rewrite_repairs(s3pack::BlockFault fault) {
    return fault == s3pack::BlockFault::crc_mismatch || fault == s3pack::BlockFault::crc_unreadable ||
           fault == s3pack::BlockFault::package_outside_length;
}

// Why the package in bytes could not be rewritten, or nothing.
std::optional<std::string> package_problem(const platform::FileBuffer& contents, bool force_repair,
                                           dbpf::PassContext& context) {
    const dbpf::Package pkg(contents.bytes(), 0, 0, force_repair);
    if (reaches_past_what_was_read(pkg, contents)) {
        return "a resource runs on past 4 GiB, beyond what a package can reach";
    }
    (void)pkg.decoded_package_size(false, context);
    return std::nullopt;
}

// Why the Sims3Pack in bytes could not be rewritten, past its blocks' own
// values, or nothing.
std::optional<std::string> sims3pack_problem(std::span<const std::uint8_t> bytes, dbpf::PassContext& context) {
    s3pack::Sims3Pack pack(bytes, 0);
    for (std::size_t i = 0; i < pack.items.size(); ++i) {
        const dbpf::Package* pkg = pack.items[i]->file.package();
        if (pkg == nullptr) continue;
        try {
            (void)pkg->decoded_package_size(false, context);
        } catch (const dbpf::Fatal& fatal) {
            return "packaged package " + std::to_string(i + 1) + ": " + message_of(fatal).reason;
        }
    }
    try {
        // What -d and the default mode decode must fit, and what -f writes.
        pack.check_decoded_area(false, context);
        pack.check_decoded_area(true, context);
        pack.check_writable();
    } catch (const s3pack::Refused& refused) {
        return message_of(refused).reason;
    }
    return std::nullopt;
}

// The verdict on a package whose header is usable as it stands. One whose
// header does not lead to its index is repairable when -r rebuilds it and the
// package is then sound.
Verdict package_verdict(const platform::FileBuffer& contents, dbpf::PassContext& context) {
    try {
        if (std::optional<std::string> problem = package_problem(contents, false, context)) return broken(*problem);
        return {};
    } catch (const dbpf::Fatal& fatal) {
        const bool header =
            fatal.kind == dbpf::FatalKind::index_outside_file || fatal.kind == dbpf::FatalKind::index_too_short;
        if (!header) throw;
        const Message message = message_of(fatal);
        try {
            if (package_problem(contents, true, context)) return broken(message.reason);
        } catch (const dbpf::Fatal&) {
            return broken(message.reason);
        }
        return {Verdict::Kind::repairable, message.why, "-r rebuilds the header from the index"};
    }
}

// The verdict on a Sims3Pack. A block whose Crc or Length is stale is
// repairable when everything else about the container would let -f rewrite
// it; only the first block that is not right is looked at.
Verdict sims3pack_verdict(const platform::FileBuffer& contents, dbpf::PassContext& context) {
    const std::span<const std::uint8_t> bytes = contents.bytes();
    const std::optional<s3pack::BlockProblem> block = s3pack::check_blocks(bytes);
    if (block && !rewrite_repairs(block->fault)) return broken(reason_of(*block));
    if (std::optional<std::string> problem = sims3pack_problem(bytes, context)) return broken(*problem);
    if (block) return {Verdict::Kind::repairable, reason_of(*block), "-f rewrites it"};
    return {};
}

// The verdict on a package whose header says "DBPP". The header is rebuilt as
// -f would rebuild it; when that works, the package is judged with the
// rebuilt header.
Verdict header_verdict(const platform::FileBuffer& contents, dbpf::PassContext& context) {
    dbpf::PackageHeader header;
    common::read_at(contents.bytes(), 0, header.raw);
    const dbpf::HeaderRepair repair = dbpf::repair_header(contents.bytes(), header);
    if (!repair) {
        std::string finding;
        if (repair.finding) {
            finding = finding_text(*repair.finding);
            if (finding.ends_with('\n')) finding.pop_back();
            finding = " (" + finding + ")";
        }
        return broken("its header says \"DBPP\" and cannot be rebuilt from its index" + finding);
    }
    if (std::optional<std::string> problem = package_problem(contents, false, context)) return broken(*problem);
    return {Verdict::Kind::repairable, "its header says \"DBPP\"", "-f rebuilds it"};
}

std::string verdict_line(const char* path, const Verdict& verdict) {
    switch (verdict.kind) {
        case Verdict::Kind::ok:
            break;
        case Verdict::Kind::repairable:
            return repairable_line(path, verdict.why, verdict.remedy);
        case Verdict::Kind::broken:
            return broken_line(path, verdict.why);
    }
    return line_of(FileLine::sound, path);
}

}  // namespace

FileOutcome check_file(const char* path, bool walked, dbpf::PassContext& context) {
    FileOutcome outcome;
    const std::optional<FileStart> start = start_file(path, false, walked, outcome);
    if (!start) {
        // A file that could not be opened or read is not known to be sound.
        outcome.failed = outcome.unread;
        if (outcome.other_kind) {
            // Named, it gets a line all the same; found in a folder, none.
            outcome.text = walked ? std::string() : skipped_line(path);
        } else if (outcome.too_short) {
            outcome.text = broken_line(path, "it is too short to hold a package header");
            outcome.failed = true;
        }
        return outcome;
    }
    const dbpf::PackageKind kind = dbpf::package_kind(start->first_bytes);
    const bool sims3pack = kind == dbpf::PackageKind::none && s3pack::starts_like_sims3pack(start->first_bytes);
    if (kind == dbpf::PackageKind::none && !sims3pack) {
        if (!walked) outcome.text = skipped_line(path);
        return outcome;
    }
    if (kind == dbpf::PackageKind::other_version) {
        if (walked) {
            outcome.text += line_of(FileLine::not_sims3_package, path);
        } else {
            outcome.text = skipped_line(path);
        }
        return outcome;
    }
    const bool package = kind == dbpf::PackageKind::package;

    Verdict verdict;
    {
        // What the loaders found along the way is not part of the answer.
        try {
            const bool rebuild = kind == dbpf::PackageKind::header_to_rebuild;
            if (const auto contents = read_contents(*start, package || rebuild); !contents) {
                verdict = broken("the file could not be read");
                outcome.unread = true;
            } else if (rebuild) {
                verdict = header_verdict(*contents, context);
            } else if (package) {
                verdict = package_verdict(*contents, context);
            } else {
                verdict = sims3pack_verdict(*contents, context);
            }
        } catch (const dbpf::Fatal& fatal) {
            verdict = broken(message_of(fatal).reason);
        } catch (const s3pack::Fatal& fatal) {
            verdict = broken(message_of(fatal).reason);
        } catch (const std::bad_alloc&) {
            verdict = broken(out_of_memory().reason);
        }
    }
    outcome.text += verdict_line(path, verdict);
    outcome.failed = verdict.kind != Verdict::Kind::ok;
    return outcome;
}

}  // namespace driver
