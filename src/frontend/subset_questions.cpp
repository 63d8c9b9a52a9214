/*
 * Prompts for the tap range and then the sample range, evaluating each reply with input_eval and
 * returning the four values without checking them. A -1, a reversed range or a number too large is
 * passed on to the caller as it is. Piped input must supply the four answers in this order.
 */
#include "frontend/tapsift.hpp"
#include "runtime/text.hpp"
#include "terminal/console.hpp"

namespace tapsift {

SubsetAnswers ask_subset_questions(platform::LineReader& reader) {
  using platform::disp;
  SubsetAnswers a;
  disp(" ");
  disp("Enter range of taps to load , tap numbers typically start at");
  disp("101 and go to 6416 depending on the test configuration.");
  disp("Entering -1 defaults to the first tap: ");
  a.st = platform::input_eval(reader, "\tInput starting tap number 101 > 6416  ");

  disp(" ");
  disp("The ending number tape number  must be > or = to the ");
  disp("starting tap number entered above.");
  disp("Entering -1 defaults to the last (highest) tap number: ");
  // The prompt repeats the first answer, so that one must be read before this; after -1 it shows
  // "-1 > 6416".
  a.et =
      platform::input_eval(reader, "\tInput ending tap number " + rt::num2str(a.st) + " > 6416  ");

  disp(" ");
  disp("Starting index 1 > total  number of samples in the file.");
  disp("Entering -1 defaults to the first index (scan number) usually 1");
  a.si = platform::input_eval(reader, "\tFirst sample index (point number) : ");

  disp(" ");
  disp("Ending index 1 > total number number of samples in the file.");
  disp("Entering -1 defaults to the last index (scan number)");
  a.ei = platform::input_eval(reader, "\tLast sample index (point number) : ");
  return a;
}

}  // namespace tapsift
