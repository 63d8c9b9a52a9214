// The table only: here the functions are looked up by their own names, so the header's macros
// that replace those names stay out.
#define TAPSIFT_LOOK_LIBRARIES_TABLE_ONLY
#include "formats/look_libraries.hpp"

#include <dlfcn.h>

#include <string>

#include "formats/look_picture.hpp"
#include "runtime/error.hpp"

namespace tapsift::platform {

namespace {

struct Opened {
  LookLibraries functions;
  std::string error;  // empty when every function was found
};

void* open_library(const char* name, std::string& error) {
  void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && error.empty()) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : std::string("cannot open ") + name;
  }
  return library;
}

template <typename Pointer>
void look_up(void* library, const char* library_name, const char* name, Pointer& to,
             std::string& error) {
  if (library == nullptr) return;
  to = reinterpret_cast<Pointer>(::dlsym(library, name));
  if (to == nullptr && error.empty()) error = std::string(library_name) + " lacks " + name;
}

Opened open_look_libraries() {
  constexpr const char* kCairo = "libcairo.so.2";
  constexpr const char* kPng = "libpng16.so.16";
  Opened o;
  void* cairo = open_library(kCairo, o.error);
  void* png = open_library(kPng, o.error);
#define TAPSIFT_LOOK_CAIRO(name) look_up(cairo, kCairo, #name, o.functions.name, o.error);
#define TAPSIFT_LOOK_PNG(name) look_up(png, kPng, #name, o.functions.name, o.error);
  TAPSIFT_CAIRO_FUNCTIONS(TAPSIFT_LOOK_CAIRO)
  TAPSIFT_PNG_FUNCTIONS(TAPSIFT_LOOK_PNG)
#undef TAPSIFT_LOOK_CAIRO
#undef TAPSIFT_LOOK_PNG
  return o;
}

}  // namespace

const LookLibraries& look_libraries() {
  // Opened once; the libraries stay loaded to the end of the process.
  static const Opened opened = open_look_libraries();
  if (!opened.error.empty()) {
    rt::raise("Could not draw the quick look: " + opened.error);
  }
  return opened.functions;
}

std::string look_library_versions() {
  // Each library's version function: Cairo's takes nothing, libpng's a write structure it ignores.
  std::string cairo_error, png_error;
  const char* cairo_version = nullptr;
  const char* png_version = nullptr;
  if (void* cairo = open_library("libcairo.so.2", cairo_error)) {
    const char* (*version)() = nullptr;
    look_up(cairo, "libcairo.so.2", "cairo_version_string", version, cairo_error);
    if (version != nullptr) cairo_version = version();
  }
  if (void* png = open_library("libpng16.so.16", png_error)) {
    const char* (*version)(png_const_structrp) = nullptr;
    look_up(png, "libpng16.so.16", "png_get_libpng_ver", version, png_error);
    if (version != nullptr) png_version = version(nullptr);
  }
  auto line = [](const char* shown, const char* version, const std::string& error) {
    return version != nullptr ? std::string(shown) + " " + version + " (run time)\n"
                              : std::string(shown) + " not loaded: " + error + "\n";
  };
  return line("Cairo", cairo_version, cairo_error) + line("libpng", png_version, png_error);
}

}  // namespace tapsift::platform
