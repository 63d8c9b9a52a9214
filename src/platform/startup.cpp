#include "platform/startup.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tapsift::rt {

namespace {

void show_error(const char* message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
}

}  // namespace

int run_main(int argc, char** argv, MainFunction main_fn, const StartupDescription& desc) {
  std::vector<Array> inputs;
  for (int i = 1; i < argc; ++i) inputs.push_back(Array::text(argv[i]));

  int status = 0;
  std::size_t initialised = 0;
  try {
    for (const ModuleInit& m : desc.modules) {
      if (m.initialize != nullptr) m.initialize();
      ++initialised;
    }
    main_fn(inputs, 0);
  } catch (const Error& e) {
    show_error(e.what());
    status = 1;
  } catch (const std::bad_alloc&) {
    show_error("Out of memory.");
    status = 1;
  } catch (const std::exception& e) {
    show_error(e.what());
    status = 1;
  }
  while (initialised > 0) {
    const ModuleInit& m = desc.modules[--initialised];
    if (m.terminate != nullptr) m.terminate();
  }
  if (std::fflush(stdout) != 0 && status == 0) status = 1;
  return status;
}

}  // namespace tapsift::rt
