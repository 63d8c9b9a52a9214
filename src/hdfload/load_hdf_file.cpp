#include "hdfload/load_hdf_file.hpp"

#include <string>
#include <vector>

#include "hdfload/subset.hpp"
#include "platform/hdf_gateway.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"

namespace tapsift {

namespace {

using rt::Array;

constexpr const char* kTimeSeries = "Time_Series";

double first_number(const Array& a, const char* what) {
  if (a.numel() < 1) rt::raise(std::string("The HDF gateway gave no ") + what + ".");
  return a.at(0);
}

std::vector<Array> sd(std::initializer_list<Array> args, int nargout) {
  return rt::hdfsd(std::vector<Array>(args), nargout);
}

}  // namespace

rt::Record load_hdf_file(std::span<const Array> args) {
  const std::size_t narg = args.size();
  rt::Record pd;
  pd.set("File_Name", Array());
  if (narg != 2 && narg != 6) rt::raise("load_hdf_file number of arguments must be 2 or 6");

  const Array& hdf_file_name = args[0];
  const Array load_ts_flag = rt::lower(args[1]);
  const bool subset = rt::text_equals(load_ts_flag, "s");
  const bool skip_ts = rt::text_equals(load_ts_flag, "n");

  Array sd_id = sd({Array::text("start"), hdf_file_name, Array::text("read")}, 1)[0];
  if (sd_id.numel() < 1 || sd_id.at(0) <= 0) {
    rt::raise("Could not open >" + hdf_file_name.text() +
              "< for reading check paths and permisions.");
  }
  const double ndatasets =
      first_number(sd({Array::text("fileinfo"), sd_id}, 3)[0], "data set count");

  for (double j = 0; j < ndatasets; ++j) {
    Array sds_id = sd({Array::text("select"), sd_id, Array::number(j)}, 1)[0];
    std::vector<Array> info = sd({Array::text("getinfo"), sds_id}, 6);
    const Array& dsname = info[0];
    const double dsndim = first_number(info[1], "rank");
    const Array& dsdims = info[2];
    const double dsatts = first_number(info[4], "attribute count");
    if (!(dsndim >= 0 && dsndim <= 32)) {
      rt::raise("Data set " + dsname.text() + " reports an invalid rank " + rt::num2str(info[1]) +
                ".");
    }

    Array ds_start = Array::zeros(rt::ClassId::kDouble, {1, static_cast<std::size_t>(dsndim)});
    Array ds_stride;
    Array ds_edges = dsdims;

    if (rt::text_equals(dsname, kTimeSeries)) {
      if (subset) {
        const bool given = narg == 6;
        Hyperslab slab =
            select_subset(pd, dsdims, given ? &args[2] : nullptr, given ? &args[3] : nullptr,
                          given ? &args[4] : nullptr, given ? &args[5] : nullptr);
        ds_start = slab.start;
        ds_edges = slab.edges;
      } else if (skip_ts) {
        continue;
      }
    }

    Array ds_data = sd({Array::text("readdata"), sds_id, ds_start, ds_stride, ds_edges}, 2)[0];
    const std::string name = dsname.text();
    for (double k = 0; k < dsatts; ++k) {
      Array aname = sd({Array::text("attrinfo"), sds_id, Array::number(k)}, 4)[0];
      std::vector<Array> attr = sd({Array::text("readattr"), sds_id, Array::number(k)}, 2);
      if (attr[1].numel() == 1 && attr[1].at(0) == 0) {
        pd.set("A_" + name + "_" + aname.text(), std::move(attr[0]));
      }
    }
    pd.set(name, std::move(ds_data));
  }

  rt::hdfml(std::vector<Array>{Array::text("closeall")}, 0);
  return pd;
}

}  // namespace tapsift
