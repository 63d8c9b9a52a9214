/*
 * Turns dialog answers and command-line words into Listing and ExportForm values, and builds the
 * lists of accepted names for messages. Export forms come from the header's kExportForms and
 * listings from the table here, so the parser of words and the message text follow the same rows.
 * Dialog answers are compared as they come, while command-line words are lower-cased first.
 */
#include "filenames/choices.hpp"

#include <string>

#include "runtime/text.hpp"

namespace tapsift {

namespace {

// Changes A to Z only, whatever the locale; other bytes pass through.
std::string lower_ascii(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

struct ListingRow {
  Listing listing;
  std::string_view word;
  std::string_view letter;
};

constexpr ListingRow kListings[] = {
    {Listing::kSummary, "summary", "s"},
    {Listing::kDetailed, "detailed", "c"},
    {Listing::kNone, "none", "n"},
};

// Gathers words and letters in one pass, in table order. A row without a letter appears among the
// words alone, as netcdf does.
template <class Rows>
std::string choice_list(const Rows& rows) {
  std::string words, letters;
  for (const auto& row : rows) {
    words += (words.empty() ? "" : ", ") + std::string(row.word);
    if (row.letter.empty()) continue;
    letters += (letters.empty() ? "" : ", ") + std::string(row.letter);
  }
  return words + " or " + letters;
}

}  // namespace

std::string export_form_choices() { return choice_list(kExportForms); }
std::string listing_choices() { return choice_list(kListings); }

const ExportFormRow* export_form_row(ExportForm form) {
  for (const ExportFormRow& row : kExportForms) {
    if (row.form == form) return &row;
  }
  return nullptr;
}

std::string_view export_extension(ExportForm form) {
  const ExportFormRow* row = export_form_row(form);
  return row != nullptr ? row->extension : std::string_view{};
}

ExportForm export_form_of_answer(const rt::Array& answer) {
  for (const ExportFormRow& row : kExportForms) {
    // Without the check for an empty letter, an empty answer would match the netcdf row.
    if (!row.letter.empty() && rt::text_equals(answer, row.letter)) return row.form;
  }
  return ExportForm::kUnknown;
}

Listing listing_of_answer(const rt::Array& answer) {
  if (rt::text_equals(answer, "c")) return Listing::kDetailed;
  if (rt::text_equals(answer, "n")) return Listing::kNone;
  return Listing::kSummary;
}

std::optional<ExportForm> export_form_of_word(std::string_view word) {
  const std::string lower = lower_ascii(word);
  for (const ExportFormRow& row : kExportForms) {
    // An empty word must not match a form that has no letter, so the letter counts only when there
    // is one.
    if (lower == row.word || (!row.letter.empty() && lower == row.letter)) return row.form;
  }
  return std::nullopt;
}

std::optional<Listing> listing_of_word(std::string_view word) {
  const std::string lower = lower_ascii(word);
  for (const ListingRow& row : kListings) {
    if (lower == row.word || lower == row.letter) return row.listing;
  }
  return std::nullopt;
}

}  // namespace tapsift
