/*
 * Turns a JsonListing into one line of text by building an ordered_json tree and dumping it once.
 * The tree keeps insertion order, so the order of the assignments is the order of the keys in the
 * output. File, data set, attribute and output names, like char values, go through text_json,
 * because dump() throws on a string that is not valid UTF-8.
 */
#include "formats/json_listing.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "formats/utf8.hpp"

namespace tapsift::platform {

namespace {

using json = nlohmann::ordered_json;

json text_json(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char ch : bytes) {
    // Made unsigned first, since a negative char would give a negative index after the shift. Byte
    // 0xE9 becomes "e9", high digit first.
    const auto b = static_cast<unsigned char>(ch);
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return json{{"bytes", hex}};
}

// The bytes of a char value: its code units, each one byte.
std::string char_bytes(const rt::Array& value) {
  std::string bytes(value.numel(), '\0');
  const auto* units = value.data_as<std::uint16_t>();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(units[i] & 0xFF);
  return bytes;
}

template <class T>
json number_json(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    // JSON has no number for NaN or the infinities, and the library would write them as null.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if constexpr (std::is_same_v<T, float>) {
      // The float32's shortest decimal, as the double nearest it: read back as float32 it is v.
      char buffer[32];
      // to_chars writes no terminator, so one byte is held back for the one strtod needs.
      const auto end = std::to_chars(buffer, buffer + sizeof buffer - 1, v).ptr;
      *end = '\0';
      // Widened directly, 0.1f would be listed as 0.10000000149011612; by way of the text "0.1" it
      // is listed as 0.1.
      return std::strtod(buffer, nullptr);
    } else {
      return v;
    }
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<std::int64_t>(v);
  } else {
    // Kept apart from the signed case so that uint64 values of 2^63 and above stay exact.
    return static_cast<std::uint64_t>(v);
  }
}

json dims_json(const rt::Array& value) {
  json dims = json::array();
  for (const std::size_t d : value.dims()) dims.push_back(d);
  return dims;
}

json value_json(const rt::Array& value) {
  json out = {{"class", std::string(value.class_name())}, {"dims", dims_json(value)}};
  if (value.is_char()) {
    out["text"] = text_json(char_bytes(value));
    return out;
  }
  json values = json::array();
  // Only the type of the tag is used: it selects the element type for the loop.
  rt::visit_class(value.cls(), [&](auto tag) {
    using T = decltype(tag);
    const T* data = value.data_as<T>();
    for (std::size_t i = 0; i < value.numel(); ++i) values.push_back(number_json(data[i]));
    return 0;
  });
  out["values"] = std::move(values);
  return out;
}

json storage_json(const rt::DataSetStorage* storage) {
  if (storage == nullptr) return nullptr;
  // The first match decides the layout: external file, chunks, linked blocks, else contiguous. The
  // "chunk" key has its own test, so an external data set with chunk sizes would list both.
  const bool external = !storage->external_file.empty();
  json out = {{"layout", external                  ? "external"
                         : !storage->chunk.empty() ? "chunked"
                         : storage->linked_blocks  ? "linked_blocks"
                                                   : "contiguous"}};
  if (!storage->chunk.empty()) out["chunk"] = storage->chunk;
  if (external) {
    out["file"] = text_json(storage->external_file);
    out["offset"] = storage->external_offset;
  }
  // Starts as null so that the key is present for uncompressed data too.
  json compression = nullptr;
  if (!storage->compression.empty()) {
    compression = {{"kind", storage->compression}};
    // The parameters sit beside "kind" in the same object, so one of that name would overwrite it.
    for (const auto& [name, value] : storage->parameters) compression[name] = value;
  }
  out["compression"] = std::move(compression);
  return out;
}

json attributes_json(const std::vector<std::pair<std::string, const rt::Array*>>& attributes) {
  json out = json::array();
  // An array of pairs, not an object keyed by name: a name that is not UTF-8 is itself an object
  // and could not be a key. The value pointers must not be null.
  for (const auto& [name, value] : attributes) {
    out.push_back({{"name", text_json(name)}, {"value", value_json(*value)}});
  }
  return out;
}

}  // namespace

std::string json_listing_line(const JsonListing& listing) {
  json out = {{"file", text_json(listing.file)}};
  // A listing with an error ends here, and its other fields are not read.
  if (listing.error) {
    out["error"] = text_json(*listing.error);
    return out.dump() + "\n";
  }
  out["test_name"] = listing.test_name != nullptr && listing.test_name->is_char()
                         ? text_json(char_bytes(*listing.test_name))
                         : json(nullptr);
  json sets = json::array();
  for (const JsonDataSet& set : listing.data_sets) {
    sets.push_back({{"name", text_json(set.name)},
                    {"class", std::string(set.value->class_name())},
                    {"dims", dims_json(*set.value)},
                    {"storage", storage_json(set.storage)},
                    {"attributes", attributes_json(set.attributes)}});
  }
  out["data_sets"] = std::move(sets);
  out["file_attributes"] = attributes_json(listing.file_attributes);
  out["tap_numbers"] = listing.tap_numbers ? value_json(*listing.tap_numbers) : json(nullptr);
  out["ts_multiplier"] = listing.ts_multiplier ? value_json(*listing.ts_multiplier) : json(nullptr);
  json outputs = json::array();
  for (const std::string& name : listing.outputs) outputs.push_back(text_json(name));
  out["outputs"] = std::move(outputs);
  // dump() without an indent adds no line breaks and escapes those inside texts, so the listing
  // stays on one line.
  return out.dump() + "\n";
}

}  // namespace tapsift::platform
