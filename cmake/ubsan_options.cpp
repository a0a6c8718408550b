// Linked into every program of the sanitized build: a finding of the undefined-behaviour
// sanitizer ends the program, whichever handler reported it. UBSAN_OPTIONS can add to
// this (a suppressions file, say).
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1"; }
