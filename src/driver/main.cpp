// Entry point of the compressify tool: runs the command line and reports a fatal condition.
#include <csignal>
#include <cstdio>
#include <new>

#include "dbpf/fatal.h"
#include "driver/compressify.h"

int main(int argc, char** argv) {
    // A write beyond the process's file-size limit must fail like any other
    // write, so that the half-written temporary file is removed and the
    // original kept, instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    int status = 1;
    try {
        status = driver::run(argc, argv);
    } catch (const dbpf::Fatal& fatal) {
        std::printf("%s", fatal.message());
    } catch (const std::bad_alloc&) {
        std::printf("%s", driver::OUT_OF_MEMORY);
    }
    std::fflush(stdout);
    return status;
}
