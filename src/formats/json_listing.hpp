#pragma once

// The JSON listing of a file (tapsift --info --json): one object on one line, written with
// nlohmann-json. The forms of its values (docs/formats.md):
// - a text is a JSON string when its bytes are valid UTF-8, else {"bytes": "<hex digits>"};
// - a value is {"class": ..., "dims": [...], "values": [...]} in column order (the first index
//   fastest), or for char {"class": "char", "dims": [...], "text": <text>}; integers exactly,
//   float32 values in the float32's shortest decimal form, NaN and infinities as the strings
//   "nan", "inf" and "-inf";
// - a data set's storage is {"layout": "contiguous", "chunked" or "external", "chunk": [...]
//   (chunked only), "file": <text>, "offset": <integer> (external only), "compression": null or
//   {"kind": ..., <parameter>: <integer>, ...}}, or null when not known.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/array.hpp"
#include "runtime/file_contents.hpp"

namespace tapsift::platform {

struct JsonDataSet {
  std::string name;
  const rt::Array* value = nullptr;  // its class and dimensions are listed, not its elements
  std::vector<std::pair<std::string, const rt::Array*>> attributes;  // listed in full
  const rt::DataSetStorage* storage = nullptr;                       // null: listed as not known
};

// What one FILE's line holds; the pointers must stay live during the call.
struct JsonListing {
  std::string file;                      // as the user named it
  std::optional<std::string> error;      // a FILE that could not be listed: only file and error
  const rt::Array* test_name = nullptr;  // File_Name
  std::vector<JsonDataSet> data_sets;
  std::vector<std::pair<std::string, const rt::Array*>> file_attributes;  // listed in full
  const rt::Array* tap_numbers = nullptr;    // Tap_Position_List, in full; null: none
  const rt::Array* ts_multiplier = nullptr;  // Ts_Multiplier, in full; null: none
  std::vector<std::string> outputs;          // the names the run would write, in order
};

// The listing as one line of JSON, ending in a line end.
std::string json_listing_line(const JsonListing& listing);

}  // namespace tapsift::platform
