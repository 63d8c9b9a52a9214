/*
 * Opens, writes and commits an OutputFile in that order, and the first step to return a non-zero
 * error ends the call with a raise.
 */
#include "formats/whole_file.hpp"

#include "files/output_file.hpp"
#include "files/system_calls.hpp"
#include "runtime/error.hpp"

namespace tapsift::platform {

namespace {

[[noreturn]] void write_failed(const std::string& file_name, const OutputFile& file, int error) {
  rt::raise("Error writing " + file_name + ": " + file.error_text(error));
}

}  // namespace

void write_whole_file(const std::string& file_name, const unsigned char* bytes, std::size_t size,
                      SystemCalls& sys) {
  OutputFile file(sys);
  if (int error = file.open(file_name, false); error != 0) write_failed(file_name, file, error);
  if (int error = write_all(sys, file.fd(), bytes, size); error != 0) {
    // Has to come before write_failed, which never returns; only a commit gives the file its name.
    file.discard();
    write_failed(file_name, file, error);
  }
  if (int error = file.commit(); error != 0) write_failed(file_name, file, error);
}

}  // namespace tapsift::platform
