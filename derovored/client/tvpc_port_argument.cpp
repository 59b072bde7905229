/*
 * Turns the port's command-line text into a 16-bit port number.
 */
#include "derovored/client/tvpc_port_argument.h"

namespace telvaron::periphery {

uint16_t portFromArgument(const std::string& text) {
    return static_cast<uint16_t>(std::stoul(text));
}

} // namespace telvaron::periphery
