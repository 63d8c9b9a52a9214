#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "files/system_calls.hpp"
#include "hdf4/hdf_gateway.hpp"

namespace tapsift::platform {

struct Hdf4Options {
  // Reads a two-dimensional data set stored uncompressed in its file (whole, or in chunks that
  // are all written) straight from the file's bytes, on a few threads, instead of through the
  // library; the values are the same either way.
  bool direct_reads = true;
  // When not null, counts the reads served straight from the file (for tests).
  std::size_t* direct_read_count = nullptr;
  // The calls the direct reads make (pread, fstat); the real ones when null. Must outlive the
  // gateway.
  SystemCalls* system = nullptr;
};

// The gateway on the HDF4 library. Every call, and the destruction, must stay on the thread that
// made it (the library is not thread-safe); only a direct read starts threads of its own, which
// make no library call and end before it returns. Destroying it ends what closeall has not.
std::unique_ptr<HdfGateway> make_hdf4_gateway(Hdf4Options options = {});

}  // namespace tapsift::platform
