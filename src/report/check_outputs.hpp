#pragma once

#include <span>
#include <string>

#include "filenames/output_names.hpp"

namespace tapsift {

// Refuses a run that would write over one of its inputs: raises "Refusing to write <output>: it
// is the input file <input>." for the first name of `outputs` (in write order) that is one of the
// files `inputs` names (same device and inode, or a symbolic link that leads to it). Called once
// the run's names are listed and before its first file is written, so that nothing of a refused
// run is written; a call that reads several files passes all of them for every run.
void check_outputs(const RunOutputs& outputs, std::span<const std::string> inputs);

}  // namespace tapsift
