#include "filenames/output_claims.hpp"

#include "filenames/paths.hpp"
#include "runtime/error.hpp"

namespace tapsift {

bool is_that_file(platform::SystemCalls& sys, const std::string& output_name,
                  const platform::FileStatus& input) {
  if (!input.exists) return false;
  const platform::FileStatus output = sys.stat(output_name);
  return output.exists && output.device == input.device && output.inode == input.inode;
}

void check_outputs(platform::SystemCalls& sys, const RunOutputs& outputs,
                   std::span<const std::string> inputs) {
  std::vector<platform::FileStatus> statuses;
  statuses.reserve(inputs.size());
  for (const std::string& input : inputs) statuses.push_back(sys.stat(input));
  for (const std::string& output : outputs.all()) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (is_that_file(sys, output, statuses[i])) {
        rt::raise("Refusing to write " + output + ": it is the input file " + inputs[i] + ".");
      }
    }
  }
}

std::string output_key(platform::SystemCalls& sys, const std::string& output) {
  const SplitPath split = split_path(output);
  const platform::FileStatus status = sys.stat(split.dir.empty() ? "." : split.dir);
  if (!status.exists) return "name " + output;
  return std::to_string(status.device) + ":" + std::to_string(status.inode) + " " + split.name;
}

CallFiles::CallFiles(platform::SystemCalls& sys, const std::vector<std::string>& files)
    : sys_(sys) {
  for (const std::string& file : files) inputs_.push_back({file, sys_.stat(file)});
}

void CallFiles::claim(std::size_t index, const RunOutputs& run) {
  const std::string& file = inputs_[index].file;
  check_outputs(sys_, run, std::span<const std::string>(&file, 1));
  const std::vector<std::string> outputs = run.all();
  for (const std::string& output : outputs) {
    if (auto earlier = claimed_.find(output_key(sys_, output)); earlier != claimed_.end()) {
      rt::raise("Refusing to write " + output + ": " + earlier->second +
                ", done earlier in this call, writes it too.");
    }
    const platform::FileStatus status = sys_.stat(output);
    if (!status.exists) continue;
    for (std::size_t k = 0; k < inputs_.size(); ++k) {
      const platform::FileStatus& input = inputs_[k].status;
      if (k == index || !input.exists || input.device != status.device ||
          input.inode != status.inode) {
        continue;
      }
      rt::raise("Refusing to write " + output + ": it is " + inputs_[k].file +
                ", another input of this call.");
    }
  }
  for (const std::string& output : outputs) claimed_.emplace(output_key(sys_, output), file);
}

}  // namespace tapsift
