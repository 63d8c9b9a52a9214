#include "filenames/choices.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tapsift {
namespace {

// The dialog's answers arrive lower-cased: a letter of no form is kUnknown (a notice and no
// file), and every listing answer but c and n is the summary.
TEST(Choices, TheDialogsAnswers) {
  const struct {
    const char* answer;
    ExportForm form;
    Listing listing;
  } cases[] = {
      {"a", ExportForm::kAscii, Listing::kSummary},
      {"h", ExportForm::kHex, Listing::kSummary},
      {"b", ExportForm::kBinary, Listing::kSummary},
      {"n", ExportForm::kNone, Listing::kNone},
      {"c", ExportForm::kUnknown, Listing::kDetailed},
      {"s", ExportForm::kUnknown, Listing::kSummary},
      {"", ExportForm::kUnknown, Listing::kSummary},
      {"ab", ExportForm::kUnknown, Listing::kSummary},
      {"ascii", ExportForm::kUnknown, Listing::kSummary},
      {"netcdf", ExportForm::kUnknown, Listing::kSummary},  // forms of the command line only
      {"csv", ExportForm::kUnknown, Listing::kSummary},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(export_form_of_answer(rt::Array::text(c.answer)), c.form) << c.answer;
    EXPECT_EQ(listing_of_answer(rt::Array::text(c.answer)), c.listing) << c.answer;
  }
}

// The command line takes a form's word or letter and a listing's, in any case; nothing else.
TEST(Choices, TheCommandLinesWords) {
  const struct {
    const char* word;
    std::optional<ExportForm> form;
    std::optional<Listing> listing;
  } cases[] = {
      {"ascii", ExportForm::kAscii, std::nullopt},
      {"B", ExportForm::kBinary, std::nullopt},
      {"Hex", ExportForm::kHex, std::nullopt},
      {"NetCDF", ExportForm::kNetcdf, std::nullopt},
      {"csv", ExportForm::kCsv, std::nullopt},
      {"none", ExportForm::kNone, Listing::kNone},
      {"N", ExportForm::kNone, Listing::kNone},
      {"S", std::nullopt, Listing::kSummary},
      {"c", std::nullopt, Listing::kDetailed},
      {"DETAILED", std::nullopt, Listing::kDetailed},
      {"", std::nullopt, std::nullopt},
      {"asc", std::nullopt, std::nullopt},
      {"binary ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(export_form_of_word(c.word), c.form) << '"' << c.word << '"';
    EXPECT_EQ(listing_of_word(c.word), c.listing) << '"' << c.word << '"';
  }
  EXPECT_EQ(export_form_choices(), "ascii, hex, binary, netcdf, csv, none or a, h, b, n");
  EXPECT_EQ(listing_choices(), "summary, detailed, none or s, c, n");
}

}  // namespace
}  // namespace tapsift
