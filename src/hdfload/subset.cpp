/*
 * Turns a request for a first and last tap and a first and last sample into a block of 0-based
 * starts and counts, and cuts the record's tap list to match. select_subset reduces each answer to
 * a Scalar, puts defaults in place of -1, looks up the tap positions and checks the ranges. The
 * record is written once, after the last check that can raise, so a refused request leaves it as
 * it was.
 */
#include "hdfload/subset.hpp"

#include <cstring>
#include <string>

#include "hdfload/schema.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"

namespace tapsift {

namespace {

constexpr const char* kDataIndexMsg = " Load_hdf_file Invalid data index requested ";
constexpr const char* kDataOrderMsg = " Load_hdf_file Invalid  data index requested ";

// An answer as a number; not given for an empty, text or non-scalar answer.
struct Scalar {
  bool given = false;
  double value = 0;
};

Scalar scalar(const rt::Array& a) {
  // A single character counts as not given too, so text never stands for a tap or sample number.
  if (a.numel() != 1 || a.is_char()) return {};
  return {true, a.at(0)};
}

std::string describe(const Scalar& s) {
  return s.given ? rt::num2str(rt::Array::number(s.value)) : std::string("[]");
}

// Two numbers are formatted together as one row; if either is missing each is described apart, so
// a missing first and a 5 give "[]  5".
std::string pair_text(const Scalar& a, const Scalar& b) {
  if (a.given && b.given) {
    const double v[2] = {a.value, b.value};
    return rt::num2str(rt::Array::row(v));
  }
  return describe(a) + "  " + describe(b);
}

const rt::Array& required(const rt::Array* arg, const char* name) {
  if (arg == nullptr) {
    rt::raise(std::string("Undefined argument ") + name +
              ": load_hdf_file was given no subset arguments.");
  }
  return *arg;
}

}  // namespace

platform::HdfBlock select_subset(rt::Record& pd, const std::vector<double>& dsdims,
                                 const rt::Array* st_arg, const rt::Array* et_arg,
                                 const rt::Array* si_arg, const rt::Array* ei_arg) {
  using schema::kTapPositionList;
  const rt::Array& tpl = pd.get(kTapPositionList);
  const std::size_t len = tpl.length();
  double maxt = 0, mint = 0;
  // The first entry seeds both extremes, so the initial zeros never compete with the tap numbers.
  for (std::size_t i = 0; i < len; ++i) {
    double v = tpl.at(i);
    if (i == 0 || v > maxt) maxt = v;
    if (i == 0 || v < mint) mint = v;
  }

  Scalar st = scalar(required(st_arg, "st"));
  Scalar et = scalar(required(et_arg, "et"));
  Scalar si = scalar(required(si_arg, "si"));
  Scalar ei = scalar(required(ei_arg, "ei"));
  if (dsdims.size() < 2) {
    rt::raise(std::string(schema::kTimeSeries) + " has " + std::to_string(dsdims.size()) +
              " dimension(s); a block of taps and samples needs two.");
  }
  const double nsamples = dsdims[1];
  // The defaults are the smallest and largest tap numbers, not the first and last entries: in
  // 3301, 4103, 3305 the last tap becomes 4103.
  if (st.given && st.value == -1) st = len > 0 ? Scalar{true, mint} : Scalar{};
  if (et.given && et.value == -1) et = len > 0 ? Scalar{true, maxt} : Scalar{};
  if (si.given && si.value == -1) si = {true, 1};
  if (ei.given && ei.value == -1) ei = {true, nsamples};

  std::size_t sti = 0, eti = 0;
  // Positions are 1-based so that 0 can mean "not found". The loop runs to the end, which lets the
  // last of equal entries win.
  for (std::size_t i = 1; i <= len; ++i) {
    double v = tpl.at(i - 1);
    if (st.given && v == st.value) sti = i;
    if (et.given && v == et.value) eti = i;
  }
  if (len == 0) {
    rt::raise("Undefined variable sti: " + std::string(kTapPositionList) + " has no entries.");
  }
  // The tap numbers a request can name, for a caller that says more than the fixed message.
  const std::string taps_held = "the file's first tap is " + describe({true, tpl.at(0)}) +
                                " and its last " + describe({true, tpl.at(len - 1)});
  if (sti == 0) {
    rt::raise_with_detail("Undefined variable sti: no entry of " + std::string(kTapPositionList) +
                              " equals " + describe(st) + ".",
                          taps_held);
  }
  if (eti == 0) {
    rt::raise_with_detail("Undefined variable eti: no entry of " + std::string(kTapPositionList) +
                              " equals " + describe(et) + ".",
                          taps_held);
  }
  if (!si.given || !ei.given) rt::raise(kDataOrderMsg + pair_text(si, ei));

  // Positions 4 to 6 and samples 1 to 40 give starts {3, 0} and counts {3, 40}. The arithmetic is
  // in double, so a reversed range yields no wrapped count before the checks below refuse it.
  platform::HdfBlock block{
      {static_cast<double>(sti) - 1, si.value - 1},
      {static_cast<double>(eti) - static_cast<double>(sti) + 1, ei.value - si.value + 1}};

  if (si.value > nsamples || ei.value > nsamples) rt::raise(kDataIndexMsg + pair_text(si, ei));

  if (sti > eti) {
    rt::raise("Undefined variable xlist: the first tap (position " + std::to_string(sti) +
              ") stands after the last tap (position " + std::to_string(eti) + ") in " +
              kTapPositionList + ", so no tap is selected.");
  }
  // The check above guarantees sti <= eti, so this unsigned difference cannot wrap and n is at
  // least 1.
  const std::size_t n = eti - sti + 1;
  const std::size_t es = rt::element_size(tpl.cls());
  rt::Array xlist = rt::Array::allocate(tpl.cls(), {1, n});
  std::memcpy(xlist.mutable_data(), static_cast<const std::byte*>(tpl.data()) + (sti - 1) * es,
              n * es);

  if (si.value < 0 || si.value > ei.value) rt::raise(kDataOrderMsg + pair_text(si, ei));

  // The copy is complete before this call, since tpl may refer to the very list being replaced.
  pd.set(kTapPositionList, std::move(xlist));
  return block;
}

}  // namespace tapsift
