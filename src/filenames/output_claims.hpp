#pragma once

// The rules that keep a run's outputs off its inputs and off each other: every file status they
// need comes through the system interface they are handed.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "filenames/output_names.hpp"
#include "files/input_file.hpp"
#include "files/system_calls.hpp"

namespace tapsift {

// Whether the name `output_name` is the file `input` (same device and inode, a symbolic link
// there followed); false when either cannot be examined.
bool is_that_file(platform::SystemCalls& sys, const std::string& output_name,
                  const platform::FileStatus& input);

// Refuses a run that would write over one of its inputs: raises "Refusing to write <output>: it
// is the input file <input>." for the first name of `outputs` (in write order) that is one of the
// files `inputs` names (same device and inode, or a symbolic link that leads to it). Called once
// the run's names are listed and before its first file is written, so that nothing of a refused
// run is written; a call that reads several files passes all of them for every run.
void check_outputs(platform::SystemCalls& sys, const RunOutputs& outputs,
                   std::span<const std::string> inputs);

// One output file whatever the spelling of its directory ("./x.hed", "d/../x.hed"): the
// directory's device and inode and the last component; the name itself when the directory
// cannot be examined.
std::string output_key(platform::SystemCalls& sys, const std::string& output);

// What the files of one call are and which outputs the call has given to which of them. `sys`
// must outlive this object.
class CallFiles {
 public:
  CallFiles(platform::SystemCalls& sys, const std::vector<std::string>& files);

  // Raises when an output of the FILE of index `index` is an input of this call, or a name an
  // earlier FILE of the call writes; otherwise claims all of `run`'s names for that FILE.
  void claim(std::size_t index, const RunOutputs& run);

 private:
  struct Input {
    std::string file;
    platform::FileStatus status;
  };
  platform::SystemCalls& sys_;
  std::vector<Input> inputs_;
  std::map<std::string, std::string> claimed_;  // output_key -> the FILE that writes it
};

}  // namespace tapsift
