#pragma once

// The user's choices of listing and export form, decoded once where they enter (the dialog's
// answers, the command line's words); below, code switches on these types and never compares
// letters or words. A new export form is one row of kExportForms, its writer, and its case where
// the writers are chosen.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/array.hpp"

namespace tapsift {

// How the info file lists the record.
enum class Listing {
  kSummary,   // one line per field
  kDetailed,  // each field with its contents, the images extracted
  kNone,      // no listing asked: the summary info file is still written
};

// The form of the time history's export.
enum class ExportForm {
  kNone,     // no export
  kAscii,    // "<test>.asc"
  kHex,      // "<test>.hex"
  kBinary,   // "<test>.bin"
  kNetcdf,   // "<test>.nc", netCDF-4 (command line only)
  kCsv,      // "<test>.csv" (command line only)
  kUnknown,  // a dialog answer that names no form: "Writing Data to output file:" and nothing
};

// One export form: how it is named on the command line and in the dialog, and its file.
struct ExportFormRow {
  ExportForm form;
  std::string_view word;  // the command line's name ("ascii")
  // The dialog's answer and the command line's short name ("a"); empty for a form the dialog
  // does not offer, which the command line names by its word alone.
  std::string_view letter;
  std::string_view extension;  // the export file's extension, without the dot; empty: no file
};

inline constexpr ExportFormRow kExportForms[] = {
    {ExportForm::kAscii, "ascii", "a", "asc"},   {ExportForm::kHex, "hex", "h", "hex"},
    {ExportForm::kBinary, "binary", "b", "bin"}, {ExportForm::kNetcdf, "netcdf", "", "nc"},
    {ExportForm::kCsv, "csv", "", "csv"},        {ExportForm::kNone, "none", "n", ""},
};

// The row of `form`; nullptr for kUnknown.
const ExportFormRow* export_form_row(ExportForm form);

// The export file's extension of `form` ("asc"); empty for a form that writes no file.
std::string_view export_extension(ExportForm form);

// The dialog's export answer, already lower-cased: its letter's form, kUnknown for any other
// answer.
ExportForm export_form_of_answer(const rt::Array& answer);

// The dialog's listing answer, already lower-cased: "c" is the detailed listing, "n" none, any
// other answer the summary (the dialog refuses other answers before it gets here).
Listing listing_of_answer(const rt::Array& answer);

// The command line's names of the export forms and of the listings, for its messages:
// "ascii, hex, binary, netcdf, csv, none or a, h, b, n" and "summary, detailed, none or s, c, n".
std::string export_form_choices();
std::string listing_choices();

// A command-line word: a form's word or its letter, in any case; nullopt for any other word.
std::optional<ExportForm> export_form_of_word(std::string_view word);
// "summary", "detailed" or "none", or the dialog's letters s, c, n, in any case; nullopt else.
std::optional<Listing> listing_of_word(std::string_view word);

}  // namespace tapsift
