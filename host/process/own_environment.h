// Environment variables the till sets for the libraries it loads itself (say, to
// tell WebKit how to draw on this machine), which the programs it starts for
// the user (a browser for a link) must not inherit.
#pragma once

#include <string>
#include <vector>

namespace tolvan::host::process {

// Sets `name` to `value` unless it is set already (a value of the user's
// stays, and is passed on); when set here, it is kept from the user's programs.
void setForThisProgram(const char* name, const char* value);

// The variables setForThisProgram set, to take out of a started program's environment.
std::vector<std::string> variablesOfThisProgram();

}  // namespace tolvan::host::process
