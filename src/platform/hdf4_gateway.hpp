#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/direct_read.hpp"
#include "platform/hdf_gateway.hpp"

namespace tapsift::platform {

struct Hdf4Options {
  // Reads a two-dimensional data set stored uncompressed in its file (whole, or in chunks that
  // are all written) straight from the file's bytes, on a few threads, instead of through the
  // library; the values are the same either way.
  bool direct_reads = true;
  // When not null, counts the reads served straight from the file (for tests).
  std::size_t* direct_read_count = nullptr;
  // When not null (and direct_reads is on), a direct read of a data set named deferred_name is
  // not made: it is appended here and readdata gives its value allocated but unwritten, to be
  // filled by the holder of the list (read_deferred) before anyone looks at it. Counted in
  // direct_read_count all the same.
  std::vector<DeferredRead>* deferred_reads = nullptr;
  const char* deferred_name = "";  // a string that lives as long as the option is set
};

// The gateway on the HDF4 library. Every call, and the destruction, must stay on the thread that
// made it (the library is not thread-safe); only a direct read starts threads of its own, which
// make no library call and end before it returns. Destroying it ends what closeall has not.
std::unique_ptr<HdfGateway> make_hdf4_gateway(Hdf4Options options = {});

// Sets Hdf4Options::deferred_reads and deferred_name of `hdf` when it is a gateway made by
// make_hdf4_gateway; false (nothing changed) for any other gateway.
bool defer_direct_reads(HdfGateway& hdf, std::vector<DeferredRead>* sink,
                        const char* data_set_name);

}  // namespace tapsift::platform
