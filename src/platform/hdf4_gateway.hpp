#pragma once

#include <memory>

#include "platform/hdf_gateway.hpp"

namespace tapsift::rt {

// The gateway on the HDF4 library. Every call, and the destruction, must stay on the thread that
// made it (the library is not thread-safe). Destroying it ends what closeall has not.
std::unique_ptr<HdfGateway> make_hdf4_gateway();

}  // namespace tapsift::rt
