// Linked into every program of the sanitized build: a finding of the undefined-behaviour
// sanitizer ends the program, whichever handler reported it, unless UBSAN_OPTIONS says
// otherwise (these defaults would win over it).
#include <cstdlib>
#include <cstring>

extern "C" const char* __ubsan_default_options() {
  const char* set = std::getenv("UBSAN_OPTIONS");
  return set != nullptr && std::strstr(set, "halt_on_error=") != nullptr ? "" : "halt_on_error=1";
}
