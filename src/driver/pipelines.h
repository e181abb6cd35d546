// The two halves of compressify that rewrite a package or a Sims3Pack held in memory.
#pragma once

#include <cstdint>
#include <memory>

#include "dbpf/package.h"
#include "dbpf/pass_context.h"
#include "driver/file_outcome.h"
#include "driver/memory_claim.h"
#include "driver/options.h"
#include "platform/file_buffer.h"

namespace driver {

// Both take the whole file's bytes, load the object from them, run the pass
// options.mode asks for and write the new content beside the file, synced; the
// rename is left in outcome.replace and everything said in outcome.text.
// Throw the libraries' fatal conditions on a file they cannot use, before it is touched.
// walked: found in a folder, so a path that has become a link is not replaced.
// writable: the file was opened for writing already, so that it may be
// written is not asked again.
// Their passes tell progress, if given, how far they have come. Once its index
// is read, a package raises claim to what its pass will hold, and a Sims3Pack
// once its packaged packages' indexes are.
void package_pipeline(const char* path, bool walked, bool writable,
                      std::shared_ptr<const platform::FileBuffer> contents, const Options& options,
                      FileOutcome& outcome, dbpf::PassContext& context, const WorkProgress& progress = {},
                      const MemoryClaim& claim = {});
// True when the package reaches bytes of the file that were not read: only
// what a package can reach of a longer file is read, and a resource that runs
// on past it would be rewritten with zeros for bytes the file holds.
bool reaches_past_what_was_read(const dbpf::Package& package, const platform::FileBuffer& contents);

void s3pack_pipeline(const char* path, bool walked, bool writable, std::shared_ptr<const platform::FileBuffer> contents,
                     const Options& options, FileOutcome& outcome, dbpf::PassContext& context,
                     const WorkProgress& progress = {}, const MemoryClaim& claim = {});

}  // namespace driver
