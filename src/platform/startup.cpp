#include "platform/startup.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.hpp"
#include "platform/interrupts.hpp"
#include "platform/library_versions.hpp"
#include "platform/terminal_reader.hpp"
#include "runtime/error.hpp"

namespace tapsift::platform {

namespace {

// A message at a terminal as terminal_safe gives it (it may name a file, a data set or a test
// as the file stores them); to a file or a pipe byte for byte.
void show_error(const char* message) {
  std::fflush(stdout);
  if (::isatty(STDERR_FILENO) == 1) {
    std::fprintf(stderr, "%s\n", terminal_safe(message).c_str());
  } else {
    std::fprintf(stderr, "%s\n", message);
  }
  std::fflush(stderr);
}

// Prints the --help or --version text when the command line asks for one; false otherwise.
bool answered_option(int argc, char** argv, const StartupDescription& desc) {
  bool help = false, version = false;
  for (int i = 1; i < argc; ++i) {
    help = help || std::strcmp(argv[i], "--help") == 0;
    version = version || std::strcmp(argv[i], "--version") == 0;
  }
  if (help) {
    if (desc.help != nullptr) {
      std::fputs(desc.help, stdout);
    } else {
      std::printf("Usage: %s\n       %s --help | --version\n", desc.program, desc.program);
    }
  } else if (version) {
    std::printf("%s %s\n%s", desc.program, desc.version, library_versions().c_str());
  }
  return help || version;
}

}  // namespace

int run_main(int argc, char** argv, MainFunction main_fn, const StartupDescription& desc) {
  if (answered_option(argc, argv, desc)) return std::fflush(stdout) == 0 ? 0 : 1;
  install_interrupt_handlers();
  const std::unique_ptr<LineReader> reader =
      on_terminal() ? std::make_unique<TerminalReader>() : make_stream_reader();
  const RunContext context{*reader};

  std::vector<rt::Array> inputs;
  for (int i = 1; i < argc; ++i) inputs.push_back(rt::Array::text(argv[i]));

  int status = 0;
  std::size_t initialised = 0;
  try {
    for (const ModuleInit& m : desc.modules) {
      if (m.initialize != nullptr) m.initialize();
      ++initialised;
    }
    main_fn(context, inputs, 0);
  } catch (const rt::Error& e) {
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

}  // namespace tapsift::platform
