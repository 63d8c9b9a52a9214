#include "support/fake_gateway.hpp"

#include <cstring>

#include "runtime/error.hpp"
#include "runtime/text.hpp"

namespace tapsift::testing {

namespace {

using rt::Array;

std::string numbers(const Array& a) {
  std::string s;
  for (std::size_t i = 0; i < a.numel(); ++i) {
    if (i) s += ",";
    s += rt::num2str(Array::number(a.at(i)));
  }
  return s;
}

std::vector<std::size_t> reported_dims(const FakeGateway::DataSet& ds) {
  if (ds.rank == 1) return {ds.data.numel()};
  return ds.data.dims();
}

}  // namespace

std::vector<Array> FakeGateway::call(std::string_view iface, std::span<const Array> args,
                                     int nargout) {
  const std::string op = args[0].text();
  std::vector<Array> out;
  auto ds_at = [&](const Array& id) -> const DataSet& {
    std::size_t j = static_cast<std::size_t>(id.at(0)) - 100;
    if (j >= datasets.size()) rt::raise("fake: bad data set identifier");
    return datasets[j];
  };
  if (iface == "ML") {
    log.push_back("ML " + op);
    out.push_back(Array());
  } else if (op == "start") {
    log.push_back("SD start");
    out.push_back(Array::number(open_fails ? -1 : 7));
  } else if (op == "fileinfo") {
    log.push_back("SD fileinfo");
    out = {Array::number(static_cast<double>(datasets.size())), Array::number(0), Array::number(0)};
  } else if (op == "select") {
    log.push_back("SD select " + numbers(args[2]));
    out.push_back(Array::number(100 + args[2].at(0)));
  } else if (op == "getinfo") {
    const DataSet& ds = ds_at(args[1]);
    log.push_back("SD getinfo " + ds.name);
    std::vector<std::size_t> dims = reported_dims(ds);
    std::vector<double> d(dims.begin(), dims.end());
    out = {Array::text(ds.name),
           Array::number(static_cast<double>(dims.size())),
           Array::row(d),
           Array::number(0),
           Array::number(static_cast<double>(ds.attributes.size())),
           Array::number(0)};
  } else if (op == "readdata") {
    const DataSet& ds = ds_at(args[1]);
    const Array& start = args[2];
    const Array& edges = args[4];
    log.push_back("SD readdata " + ds.name + " " + numbers(start) + " " + numbers(edges));
    if (ds.data.dims().size() == 2 && start.numel() == 2 && ds.rank != 1) {
      const std::size_t r0 = static_cast<std::size_t>(start.at(0));
      const std::size_t c0 = static_cast<std::size_t>(start.at(1));
      const std::size_t nr = static_cast<std::size_t>(edges.at(0));
      const std::size_t nc = static_cast<std::size_t>(edges.at(1));
      if (start.at(0) < 0 || start.at(1) < 0 || r0 + nr > ds.data.rows() ||
          c0 + nc > ds.data.dims()[1]) {
        rt::raise("Could not read data set " + ds.name + ": the block lies outside it.");
      }
      Array block = Array::allocate(ds.data.cls(), {nr, nc});
      const std::size_t es = rt::element_size(ds.data.cls());
      auto* dst = static_cast<std::byte*>(block.mutable_data());
      const auto* src = static_cast<const std::byte*>(ds.data.data());
      for (std::size_t c = 0; c < nc; ++c) {
        for (std::size_t r = 0; r < nr; ++r) {
          std::memcpy(dst + (c * nr + r) * es, src + ((c0 + c) * ds.data.rows() + r0 + r) * es, es);
        }
      }
      out = {block, Array::number(0)};
    } else {
      out = {ds.data, Array::number(0)};
    }
  } else if (op == "attrinfo") {
    const DataSet& ds = ds_at(args[1]);
    const Attribute& a = ds.attributes.at(static_cast<std::size_t>(args[2].at(0)));
    log.push_back("SD attrinfo " + ds.name + " " + a.name);
    out = {Array::text(a.name), Array::number(4), Array::number(1), Array::number(0)};
  } else if (op == "readattr") {
    const DataSet& ds = ds_at(args[1]);
    const Attribute& a = ds.attributes.at(static_cast<std::size_t>(args[2].at(0)));
    log.push_back("SD readattr " + ds.name + " " + a.name);
    out = {a.fails ? Array() : a.value, Array::number(a.fails ? -1 : 0)};
  } else {
    rt::raise("fake: unknown operation " + op);
  }
  while (out.size() < static_cast<std::size_t>(std::max(nargout, 1))) out.push_back(Array());
  out.resize(static_cast<std::size_t>(std::max(nargout, 1)));
  return out;
}

std::string FakeGateway::calls() const {
  std::string s;
  for (const std::string& e : log) {
    if (!s.empty()) s += "; ";
    s += e;
  }
  return s;
}

}  // namespace tapsift::testing
