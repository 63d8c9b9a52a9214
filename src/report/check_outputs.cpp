/*
 * Raises an error when an output name leads to one of the run's input files, before anything is
 * written over.
 */
#include "report/check_outputs.hpp"

#include <vector>

#include "files/input_file.hpp"
#include "files/output_file.hpp"
#include "runtime/error.hpp"

namespace tapsift {

void check_outputs(const RunOutputs& outputs, std::span<const std::string> inputs) {
  std::vector<platform::FileStatus> statuses;
  statuses.reserve(inputs.size());
  // Taken once per input, in the same order, so statuses[i] matches the inputs[i] named in the
  // error.
  for (const std::string& input : inputs) statuses.push_back(platform::file_status(input));
  for (const std::string& output : outputs.all()) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (platform::is_that_file(output, statuses[i])) {
        rt::raise("Refusing to write " + output + ": it is the input file " + inputs[i] + ".");
      }
    }
  }
}

}  // namespace tapsift
