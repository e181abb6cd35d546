// --check: whether the tool could rewrite a file safely, said in one line, with nothing written.
#pragma once

#include "driver/file_outcome.h"

namespace driver {

// Reads the file and says "NAME: OK" or "NAME: BROKEN: why" for a package or
// a Sims3Pack (failed set for a broken one); a file of another kind gets what
// handling it would print. Writes nothing, and no file ends the run.
FileOutcome check_file(const char* path, bool walked);

}  // namespace driver
