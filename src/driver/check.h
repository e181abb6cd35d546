// --check: whether the tool could rewrite a file safely, said in one line, with nothing written.
#pragma once

#include "dbpf/pass_context.h"
#include "driver/file_outcome.h"

namespace driver {

// Reads the file and says "NAME: OK" or "NAME: BROKEN: why" for a package or
// a Sims3Pack (failed set for a broken one); a file of another kind gets what
// handling it would print. Writes nothing, and no file ends the run. Passes
// run with context, the calling thread's own.
FileOutcome check_file(const char* path, bool walked, dbpf::PassContext& context);

}  // namespace driver
