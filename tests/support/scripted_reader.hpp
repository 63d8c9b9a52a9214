#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/console.hpp"

namespace tapsift::testing {

// Answers from a script, one per question (nullopt there, or the script's end, is the end of
// input); records every prompt it was shown in `*prompts`, which must outlive the reader.
class ScriptedReader : public platform::LineReader {
 public:
  ScriptedReader(std::vector<std::string>* prompts, std::deque<std::optional<std::string>> lines)
      : prompts_(prompts), lines_(std::move(lines)) {}

  std::optional<std::string> read_line(std::string_view prompt) override {
    prompts_->emplace_back(prompt);
    if (lines_.empty()) return std::nullopt;
    std::optional<std::string> line = lines_.front();
    lines_.pop_front();
    return line;
  }

 private:
  std::vector<std::string>* prompts_;
  std::deque<std::optional<std::string>> lines_;
};

// A test whose questions read the answers of a script: script() sets the answers, reader() is
// the reader to hand to the questions.
class ScriptedConsole : public ::testing::Test {
 protected:
  void script(std::deque<std::optional<std::string>> lines) {
    reader_ = std::make_unique<ScriptedReader>(&prompts_, std::move(lines));
  }
  platform::LineReader& reader() { return *reader_; }

  std::vector<std::string> prompts_;
  std::unique_ptr<ScriptedReader> reader_;
};

}  // namespace tapsift::testing
