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

// Why the package or Sims3Pack in bytes could not be rewritten, or nothing.
std::optional<std::string> problem_of(const platform::FileBuffer& contents, bool package) {
    const std::span<const std::uint8_t> bytes = contents.bytes();
    dbpf::PassWorkers workers(common::WorkerPool::shared());
    dbpf::PassContext context(workers);
    if (package) {
        const dbpf::Package pkg(bytes, 0, 0);
        if (reaches_past_what_was_read(pkg, contents)) {
            return "a resource runs on past 4 GiB, beyond what a package can reach";
        }
        (void)pkg.decoded_package_size(false, context);
        return std::nullopt;
    }
    if (const std::optional<s3pack::BlockProblem> block = s3pack::check_blocks(bytes)) return reason_of(*block);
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

// Why a package whose header says "DBPP" could not be rewritten. The header
// is rebuilt as -f would rebuild it; when that works, the package is judged
// with the rebuilt header, and the header is still the reason to name.
std::string header_problem(const platform::FileBuffer& contents) {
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
        return "its header says \"DBPP\" and cannot be rebuilt from its index" + finding;
    }
    if (std::optional<std::string> problem = problem_of(contents, true)) return *problem;
    return "its header says \"DBPP\" and must be rebuilt (-f rebuilds it)";
}

}  // namespace

FileOutcome check_file(const char* path, bool walked) {
    FileOutcome outcome;
    const std::optional<FileStart> start = start_file(path, false, walked, outcome);
    if (!start) {
        // A file that could not be opened or read is not known to be sound.
        outcome.failed = outcome.unread;
        return outcome;
    }
    const dbpf::PackageKind kind = dbpf::package_kind(start->first_bytes);
    if (kind == dbpf::PackageKind::none && !s3pack::starts_like_sims3pack(start->first_bytes)) return outcome;
    if (kind == dbpf::PackageKind::other_version) {
        outcome.text += line_of(FileLine::not_sims3_package, path);
        return outcome;
    }
    const bool package = kind == dbpf::PackageKind::package;

    std::optional<std::string> problem;
    {
        // What the loaders found along the way is not part of the answer.
        try {
            const bool rebuild = kind == dbpf::PackageKind::header_to_rebuild;
            if (const auto contents = read_contents(*start, package || rebuild); !contents) {
                problem = "the file could not be read";
                outcome.unread = true;
            } else if (rebuild) {
                problem = header_problem(*contents);
            } else {
                problem = problem_of(*contents, package);
            }
        } catch (const dbpf::Fatal& fatal) {
            problem = message_of(fatal).reason;
        } catch (const s3pack::Fatal& fatal) {
            problem = message_of(fatal).reason;
        } catch (const std::bad_alloc&) {
            problem = out_of_memory().reason;
        }
    }
    if (problem) {
        outcome.text += broken_line(path, *problem);
        outcome.failed = true;
    } else {
        outcome.text += line_of(FileLine::sound, path);
    }
    return outcome;
}

}  // namespace driver
