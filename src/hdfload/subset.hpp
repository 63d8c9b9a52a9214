#pragma once

#include <vector>

#include "hdf4/hdf_gateway.hpp"
#include "runtime/array.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// The block of "Time_Series" to read in subset mode (`dsdims`: its dimension sizes, tap
// dimension first): 0-based starts and counts with the tap dimension first.
//
// Maps the tap numbers st, et to positions in the record's Tap_Position_List (the last of equal
// entries wins), applies the defaults asked for by -1 (first and last tap number, samples 1 and
// dsdims(2)), checks the ranges and replaces Tap_Position_List in place by the 1-by-n row of the
// selected tap numbers. Raises an Error, changing nothing of the record, when the list is
// missing, a tap is not in it, the first tap stands after the last, or the sample range is
// invalid. `st` is null when the loader was given no subset arguments.
platform::HdfBlock select_subset(rt::Record& pd, const std::vector<double>& dsdims,
                                 const rt::Array* st, const rt::Array* et, const rt::Array* si,
                                 const rt::Array* ei);

}  // namespace tapsift
