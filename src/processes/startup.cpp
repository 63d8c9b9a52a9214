#include "processes/startup.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processes/interrupts.hpp"
#include "runtime/error.hpp"
#include "terminal/console.hpp"
#include "terminal/terminal_reader.hpp"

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

// The words of the command line that are options: every word beginning with '-' up to "--",
// which is one itself.
std::vector<std::string_view> options_of(int argc, char** argv) {
  std::vector<std::string_view> options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (is_option(word)) options.push_back(word);
    if (word == "--") break;
  }
  return options;
}

// For a program without a command-line form: prints the --help or --version text when the
// command line asks for one; false otherwise.
bool answered_option(int argc, char** argv, const StartupDescription& desc) {
  bool help = false, version = false;
  for (std::string_view word : options_of(argc, argv)) {
    help = help || word == "--help";
    version = version || word == "--version";
  }
  if (help) {
    if (desc.help != nullptr) {
      std::fputs(desc.help, stdout);
    } else {
      std::printf("Usage: %s\n       %s --help | --version\n", desc.program, desc.program);
    }
  } else if (version) {
    std::fputs(version_text(desc).c_str(), stdout);
  }
  return help || version;
}

// Runs the initialisations, `body`, then the terminations of those that ran; an Error that ends
// `body` is shown and gives status 1.
int with_modules(const StartupDescription& desc, const std::function<int()>& body) {
  int status = kExitSuccess;
  std::size_t initialised = 0;
  try {
    for (const ModuleInit& m : desc.modules) {
      if (m.initialize != nullptr) m.initialize();
      ++initialised;
    }
    status = body();
  } catch (const rt::Error& e) {
    show_error(e.what());
    status = kExitFailure;
  } catch (const std::bad_alloc&) {
    show_error("Out of memory.");
    status = kExitFailure;
  } catch (const std::exception& e) {
    show_error(e.what());
    status = kExitFailure;
  }
  while (initialised > 0) {
    const ModuleInit& m = desc.modules[--initialised];
    if (m.terminate != nullptr) m.terminate();
  }
  return status;
}

// Under an address-space limit, the C library's heap for each thread (64 MB of address space
// reserved for each, used or not) would take the room the reads and exports need: one heap then
// serves every thread.
void share_one_heap_under_an_address_space_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    mallopt(M_ARENA_MAX, 1);
  }
}

}  // namespace

bool is_option(std::string_view word) { return !word.empty() && word.front() == '-'; }

std::string version_text(const StartupDescription& desc) {
  return std::string(desc.program) + " " + desc.version + "\n" +
         (desc.library_versions != nullptr ? desc.library_versions() : std::string());
}

int run_main(int argc, char** argv, MainFunction main_fn, const StartupDescription& desc) {
  if (desc.command_line == nullptr && answered_option(argc, argv, desc)) {
    return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
  }
  share_one_heap_under_an_address_space_limit();
  install_interrupt_handlers();
  int status = kExitSuccess;
  if (desc.command_line != nullptr && !options_of(argc, argv).empty()) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    status = with_modules(desc, [&] { return desc.command_line(system_calls(), words, desc); });
  } else {
    const std::unique_ptr<LineReader> reader =
        on_terminal() && line_editing() ? std::make_unique<TerminalReader>() : make_stream_reader();
    const RunContext context{*reader, system_calls()};
    std::vector<rt::Array> inputs;
    for (int i = 1; i < argc; ++i) inputs.push_back(rt::Array::text(argv[i]));
    status = with_modules(desc, [&] {
      main_fn(context, inputs, 0);
      return kExitSuccess;
    });
    if (status != kExitSuccess && !inputs.empty() && desc.words_hint != nullptr) {
      show_error(desc.words_hint);
    }
  }
  if (std::fflush(stdout) != 0 && status == kExitSuccess) status = kExitFailure;
  return status;
}

std::optional<rt::Error> attempt(const std::function<void()>& work) {
  try {
    work();
  } catch (const rt::Error& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return rt::Error("Out of memory.");
  }
  return std::nullopt;
}

}  // namespace tapsift::platform
