#pragma once

#include <span>

#include "processes/startup.hpp"
#include "runtime/array.hpp"
#include "terminal/console.hpp"

namespace tapsift {

// The whole interactive run: file dialog, load question (and subset questions), load, listing
// question, export question, then the info file, images and export. Takes no inputs and gives
// no outputs; asked for either, it raises the run-time's error for too many arguments. Every
// answer is read through context.reader.
void tapsift(const platform::RunContext& context, std::span<const rt::Array> inputs, int nargout);

struct SubsetAnswers {
  rt::Array st, et, si, ei;
};
// Asks the four subset questions, read from `reader`: first and last tap number, first and last
// sample index.
SubsetAnswers ask_subset_questions(platform::LineReader& reader);

}  // namespace tapsift
