#pragma once
// Cairo and libpng, opened with dlopen when the first quick look is drawn: a run that draws none
// loads neither them nor the score of libraries they need (X11, fontconfig, freetype ...), which
// would otherwise be most of every run's start. Include this after <cairo.h> and <png.h>, in the
// one file that draws: from here on, each call of a Cairo or libpng function named below goes
// through the table of the library opened (the macros replace the names; a macro is not expanded
// again inside its own expansion, so each becomes a call through the member of that name). A
// function called there but missing from the lists fails to link, as neither library is linked.
#include <cairo.h>
#include <png.h>

namespace tapsift::platform {

#define TAPSIFT_CAIRO_FUNCTIONS(X)  \
  X(cairo_close_path)               \
  X(cairo_create)                   \
  X(cairo_destroy)                  \
  X(cairo_fill)                     \
  X(cairo_image_surface_create)     \
  X(cairo_image_surface_get_data)   \
  X(cairo_image_surface_get_stride) \
  X(cairo_line_to)                  \
  X(cairo_move_to)                  \
  X(cairo_paint)                    \
  X(cairo_rectangle)                \
  X(cairo_select_font_face)         \
  X(cairo_set_antialias)            \
  X(cairo_set_font_size)            \
  X(cairo_set_line_width)           \
  X(cairo_set_source_rgb)           \
  X(cairo_set_source_surface)       \
  X(cairo_show_text)                \
  X(cairo_status)                   \
  X(cairo_status_to_string)         \
  X(cairo_stroke)                   \
  X(cairo_surface_destroy)          \
  X(cairo_surface_flush)            \
  X(cairo_surface_mark_dirty)       \
  X(cairo_surface_status)           \
  X(cairo_text_extents)

#define TAPSIFT_PNG_FUNCTIONS(X) \
  X(png_create_info_struct)      \
  X(png_create_write_struct)     \
  X(png_destroy_write_struct)    \
  X(png_get_error_ptr)           \
  X(png_get_io_ptr)              \
  X(png_longjmp)                 \
  X(png_set_IHDR)                \
  X(png_set_compression_level)   \
  X(png_set_filter)              \
  X(png_set_longjmp_fn)          \
  X(png_set_write_fn)            \
  X(png_write_end)               \
  X(png_write_info)              \
  X(png_write_row)

// The functions of both libraries; all are set, or the libraries could not be opened.
struct LookLibraries {
#define TAPSIFT_LOOK_MEMBER(name) decltype(&::name) name = nullptr;
  TAPSIFT_CAIRO_FUNCTIONS(TAPSIFT_LOOK_MEMBER)
  TAPSIFT_PNG_FUNCTIONS(TAPSIFT_LOOK_MEMBER)
#undef TAPSIFT_LOOK_MEMBER
};

// Both libraries, opened on the first call; raises an Error saying why when either cannot be
// opened or lacks one of the functions.
const LookLibraries& look_libraries();

}  // namespace tapsift::platform

#ifndef TAPSIFT_LOOK_LIBRARIES_TABLE_ONLY
#define cairo_close_path ::tapsift::platform::look_libraries().cairo_close_path
#define cairo_create ::tapsift::platform::look_libraries().cairo_create
#define cairo_destroy ::tapsift::platform::look_libraries().cairo_destroy
#define cairo_fill ::tapsift::platform::look_libraries().cairo_fill
#define cairo_image_surface_create ::tapsift::platform::look_libraries().cairo_image_surface_create
#define cairo_image_surface_get_data \
  ::tapsift::platform::look_libraries().cairo_image_surface_get_data
#define cairo_image_surface_get_stride \
  ::tapsift::platform::look_libraries().cairo_image_surface_get_stride
#define cairo_line_to ::tapsift::platform::look_libraries().cairo_line_to
#define cairo_move_to ::tapsift::platform::look_libraries().cairo_move_to
#define cairo_paint ::tapsift::platform::look_libraries().cairo_paint
#define cairo_rectangle ::tapsift::platform::look_libraries().cairo_rectangle
#define cairo_select_font_face ::tapsift::platform::look_libraries().cairo_select_font_face
#define cairo_set_antialias ::tapsift::platform::look_libraries().cairo_set_antialias
#define cairo_set_font_size ::tapsift::platform::look_libraries().cairo_set_font_size
#define cairo_set_line_width ::tapsift::platform::look_libraries().cairo_set_line_width
#define cairo_set_source_rgb ::tapsift::platform::look_libraries().cairo_set_source_rgb
#define cairo_set_source_surface ::tapsift::platform::look_libraries().cairo_set_source_surface
#define cairo_show_text ::tapsift::platform::look_libraries().cairo_show_text
#define cairo_status ::tapsift::platform::look_libraries().cairo_status
#define cairo_status_to_string ::tapsift::platform::look_libraries().cairo_status_to_string
#define cairo_stroke ::tapsift::platform::look_libraries().cairo_stroke
#define cairo_surface_destroy ::tapsift::platform::look_libraries().cairo_surface_destroy
#define cairo_surface_flush ::tapsift::platform::look_libraries().cairo_surface_flush
#define cairo_surface_mark_dirty ::tapsift::platform::look_libraries().cairo_surface_mark_dirty
#define cairo_surface_status ::tapsift::platform::look_libraries().cairo_surface_status
#define cairo_text_extents ::tapsift::platform::look_libraries().cairo_text_extents
#define png_create_info_struct ::tapsift::platform::look_libraries().png_create_info_struct
#define png_create_write_struct ::tapsift::platform::look_libraries().png_create_write_struct
#define png_destroy_write_struct ::tapsift::platform::look_libraries().png_destroy_write_struct
#define png_get_error_ptr ::tapsift::platform::look_libraries().png_get_error_ptr
#define png_get_io_ptr ::tapsift::platform::look_libraries().png_get_io_ptr
#define png_longjmp ::tapsift::platform::look_libraries().png_longjmp
#define png_set_IHDR ::tapsift::platform::look_libraries().png_set_IHDR
#define png_set_compression_level ::tapsift::platform::look_libraries().png_set_compression_level
#define png_set_filter ::tapsift::platform::look_libraries().png_set_filter
#define png_set_longjmp_fn ::tapsift::platform::look_libraries().png_set_longjmp_fn
#define png_set_write_fn ::tapsift::platform::look_libraries().png_set_write_fn
#define png_write_end ::tapsift::platform::look_libraries().png_write_end
#define png_write_info ::tapsift::platform::look_libraries().png_write_info
#define png_write_row ::tapsift::platform::look_libraries().png_write_row
#endif
