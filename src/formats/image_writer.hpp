#pragma once

#include <string>
#include <string_view>

#include "files/system_calls.hpp"
#include "runtime/array.hpp"

namespace tapsift::platform {

// Writes `image` as a JPEG file named `file_name`, quality 75. The file appears under its name
// only when whole, replacing an earlier file (see output_file.hpp); a failure leaves that as it
// was. Accepts uint8, uint16, int16, logical, single and double values of M-by-N (grey) or
// M-by-N-by-3 (colour); rows are the image's lines, column order as the value holds them.
// uint16/int16 are scaled to 8 bits over their range, single/double from 0..1 (clipped).
// Anything else raises "Cannot write a <class> value of size <dims> as a JPEG image."; `format`
// must be "jpg" or "jpeg". A failed encode or write raises an Error naming the file.
// A FIFO, socket or device at the name is refused: "Error writing <name>: it is a FIFO, not a
// regular file". Every call on the file goes through `sys`.
void imwrite(const rt::Array& image, const std::string& file_name, std::string_view format,
             SystemCalls& sys);

}  // namespace tapsift::platform
