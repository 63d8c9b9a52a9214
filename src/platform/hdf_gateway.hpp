#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/array.hpp"

namespace tapsift::rt {

// The HDF gateway: runs one operation of an interface ("SD": the Scientific Data operations
// start, fileinfo, select, getinfo, readdata, attrinfo, readattr; "ML": closeall) and gives
// `nargout` results (at least one), in the order of the operation's outputs, status last.
// args[0] is the operation name. Failures raise an Error naming the file or data set.
class HdfGateway {
 public:
  virtual ~HdfGateway() = default;
  virtual std::vector<Array> call(std::string_view iface, std::span<const Array> args,
                                  int nargout) = 0;
};

// The gateway on the HDF4 library. Every call stays on the calling thread.
std::unique_ptr<HdfGateway> make_hdf4_gateway();

// The gateway hdfsd and hdfml forward to (the HDF4 one unless a test installed another).
HdfGateway& gateway();
// Installs `g` for the lifetime of this object (tests); restores the previous one after.
class ScopedGateway {
 public:
  explicit ScopedGateway(HdfGateway& g);
  ~ScopedGateway();
  ScopedGateway(const ScopedGateway&) = delete;
  ScopedGateway& operator=(const ScopedGateway&) = delete;

 private:
  HdfGateway* previous_;
};

// Forward to the gateway with the interface "SD" / "ML" put before `args`. hdfsd asks for
// max(nargout, 1) results. hdfml with nargout 0 asks for one and gives it back only when it is
// not empty.
std::vector<Array> hdfsd(std::span<const Array> args, int nargout);
std::vector<Array> hdfml(std::span<const Array> args, int nargout);

}  // namespace tapsift::rt
