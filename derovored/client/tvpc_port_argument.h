#pragma once

#include <cstdint>
#include <string>

namespace telvaron::periphery {

// The remote port from its command-line text: an unsigned decimal number by
// the rules of std::stoul (leading blanks and a sign accepted, text after the
// digits ignored), keeping its low 16 bits, so "-1" gives 65535. Throws
// std::invalid_argument or std::out_of_range, both with the text "stoul", when
// the text holds no number or one beyond unsigned long.
uint16_t portFromArgument(const std::string& text);

} // namespace telvaron::periphery
