#pragma once
// Log lines of the tunnel and routing code: the service's tunnel tag, then the text.
namespace vexa::helper::tunnel {

void TunLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vexa::helper::tunnel
