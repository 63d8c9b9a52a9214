#include "hdfload/load_hdf_file.hpp"

#include <optional>
#include <string>
#include <vector>

#include "hdfload/schema.hpp"
#include "hdfload/shape_only.hpp"
#include "hdfload/subset.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"

namespace tapsift {

using rt::Array;

namespace {

// The value of the data set `sds_id` (described by `info`) for `block`: from `direct` when it
// serves the block, else from `library` when it gives one, else read through the gateway.
Array read_time_series(platform::HdfGateway& hdf, platform::HdfId sds_id,
                       const platform::HdfDataSetInfo& info, const platform::HdfBlock& block,
                       const DirectTimeSeries& direct, const LibraryTimeSeries& library) {
  if (direct && info.dims.size() == 2) {
    platform::check_block(info, block);
    const std::uint64_t start[2] = {static_cast<std::uint64_t>(block.start[0]),
                                    static_cast<std::uint64_t>(block.start[1])};
    const std::uint64_t edges[2] = {static_cast<std::uint64_t>(block.edges[0]),
                                    static_cast<std::uint64_t>(block.edges[1])};
    if (edges[0] > 0 && edges[1] > 0) {
      if (const std::optional<platform::DirectLayout> layout = hdf.storage(sds_id)) {
        if (std::optional<Array> value = direct(*layout, start, edges)) return std::move(*value);
      }
    }
  }
  if (library && info.dims.size() == 2) {
    platform::check_block(info, block);
    if (block.edges[0] > 0 && block.edges[1] > 0) {
      if (std::optional<Array> value = library(hdf, sds_id, info, block)) return std::move(*value);
    }
  }
  return hdf.readdata(sds_id, block);
}

// The time history's class and first two dimensions, from a read of no element.
Array time_series_shape(platform::HdfGateway& hdf, platform::HdfId sds_id,
                        const std::vector<double>& dsdims) {
  const platform::HdfBlock none{std::vector<double>(dsdims.size(), 0.0),
                                std::vector<double>(dsdims.size(), 0.0)};
  const rt::ClassId cls = hdf.readdata(sds_id, none).cls();
  const std::size_t rows = dsdims.size() < 2 ? 1 : static_cast<std::size_t>(dsdims[0]);
  const std::size_t cols = dsdims.empty()      ? 1
                           : dsdims.size() < 2 ? static_cast<std::size_t>(dsdims[0])
                                               : static_cast<std::size_t>(dsdims[1]);
  return shape_only_value(cls, rows, cols);
}

}  // namespace

rt::Record load_hdf_file(platform::HdfGateway& hdf, std::span<const Array> args) {
  return load_hdf_file(hdf, args, LoadOptions{});
}

rt::Record load_hdf_file(platform::HdfGateway& hdf, std::span<const Array> args,
                         const LoadOptions& options) {
  const std::size_t narg = args.size();
  rt::Record pd;
  pd.set(schema::kFileName, Array());
  if (narg != 2 && narg != 6) rt::raise("load_hdf_file number of arguments must be 2 or 6");

  const Array& hdf_file_name = args[0];
  const Array load_ts_flag = rt::lower(args[1]);
  const bool subset = rt::text_equals(load_ts_flag, "s");
  const bool skip_ts = rt::text_equals(load_ts_flag, "n");

  const platform::HdfId sd_id = hdf.start(hdf_file_name.text());
  if (sd_id <= 0) {
    rt::raise_with_detail(
        "Could not open >" + hdf_file_name.text() + "< for reading check paths and permisions.",
        options.why_not_opened ? options.why_not_opened() : std::string());
  }
  const platform::HdfFileInfo file_info = hdf.fileinfo(sd_id);
  const std::int32_t ndatasets = file_info.ndatasets;
  rt::FileContents* const contents = options.contents;
  if (contents != nullptr) {
    *contents = rt::FileContents{};
    for (std::int32_t k = 0; k < file_info.nattrs; ++k) {
      const std::string aname = hdf.attrinfo(sd_id, k).name;
      if (std::optional<Array> attrib = hdf.readattr(sd_id, k)) {
        contents->attributes.push_back({aname, std::move(*attrib)});
      }
    }
  }
  // The tap list as the file stores it (the value of the last data set of that name read): each
  // Time_Series of a subset is cut with it, never with the list an earlier cut left in the record,
  // so that the rows kept and the tap numbers that label them agree.
  std::optional<Array> stored_tap_list;

  for (std::int32_t j = 0; j < ndatasets; ++j) {
    const platform::HdfId sds_id = hdf.select(sd_id, j);
    const platform::HdfDataSetInfo info = hdf.getinfo(sds_id);
    const std::string& dsname = info.name;
    const std::int32_t dsndim = info.rank;
    if (dsndim < 0 || dsndim > schema::kMaxRank ||
        info.dims.size() != static_cast<std::size_t>(dsndim)) {
      rt::raise("Data set " + dsname + " reports an invalid rank " + std::to_string(dsndim) + ".");
    }
    const std::vector<double> dsdims(info.dims.begin(), info.dims.end());

    // The whole data set unless a subset asks for less.
    platform::HdfBlock block{std::vector<double>(dsdims.size(), 0.0), dsdims};

    if (dsname == schema::kTimeSeries) {
      if (subset) {
        if (stored_tap_list) pd.set(schema::kTapPositionList, *stored_tap_list);
        const bool given = narg == 6;
        block = select_subset(pd, dsdims, given ? &args[2] : nullptr, given ? &args[3] : nullptr,
                              given ? &args[4] : nullptr, given ? &args[5] : nullptr);
      } else if (skip_ts) {
        continue;
      }
    }

    Array ds_data = dsname != schema::kTimeSeries ? hdf.readdata(sds_id, block)
                    : options.time_series_shape_only
                        ? time_series_shape(hdf, sds_id, dsdims)
                        : read_time_series(hdf, sds_id, info, block, options.direct_time_series,
                                           options.library_time_series);
    rt::FileDataSet* const listed =
        contents != nullptr
            ? &contents->data_sets.emplace_back(rt::FileDataSet{dsname, ds_data, {}, {}})
            : nullptr;
    for (std::int32_t k = 0; k < info.nattrs; ++k) {
      const std::string aname = hdf.attrinfo(sds_id, k).name;
      if (std::optional<Array> attrib = hdf.readattr(sds_id, k)) {
        if (listed != nullptr) listed->attributes.push_back({aname, *attrib});
        pd.set("A_" + dsname + "_" + aname, std::move(*attrib));
      }
    }
    if (listed != nullptr) listed->storage = hdf.describe_storage(sds_id);
    if (dsname == schema::kTapPositionList) stored_tap_list = ds_data;
    pd.set(dsname, std::move(ds_data));
  }

  if (contents != nullptr) {
    // The last data set of a name has the value the record holds (a subset's tap list is cut).
    const std::vector<bool> last = rt::last_of_name(*contents);
    for (std::size_t i = 0; i < last.size(); ++i) {
      rt::FileDataSet& set = contents->data_sets[i];
      if (last[i]) set.value = pd.get(set.name);
    }
  }
  hdf.closeall();
  return pd;
}

}  // namespace tapsift
