// The whole command line: options, the files named and found, the run over them.
#pragma once

namespace driver {

// Scans the options, then handles every file named or found in a folder
// named, side by side but reported and replaced in order, and prints
// "Done!\n". Returns the exit status: 0; 1 when the run ended at a named file
// it could not use (after its message; no "Done!") or when a found file or
// folder could not be used or a check found a file broken; 2 for a long
// option it does not know.
int run(int argc, char** argv);

}  // namespace driver
