// A thread's context for package passes on the process's worker pool, for tests, benchmarks and fuzz targets.
#pragma once

#include "common/worker_pool.h"
#include "dbpf/pass_context.h"

namespace support {

struct Passes {
    explicit Passes(dbpf::CompressFunction compress = dbpf::compressor_try_compress) : context(workers, compress) {}
    dbpf::PassWorkers workers{common::WorkerPool::shared()};
    dbpf::PassContext context;
};

}  // namespace support
