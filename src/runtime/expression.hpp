#pragma once

#include <optional>
#include <string_view>

namespace tapsift::rt {

// Reads `answer` as a number or an arithmetic expression of numbers (+ - * / ^, parentheses,
// unary signs, decimal and exponent forms, Inf and NaN), blanks and tabs allowed between the
// parts. nullopt when it is anything else, an expression nested beyond a fixed depth included.
// Nothing is ever run as code.
std::optional<double> evaluate_expression(std::string_view answer);

}  // namespace tapsift::rt
