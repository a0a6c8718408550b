/*
 * Sets a variable only when the environment lacks it and records each name it set for later
 * callers to copy; one mutex covers the check, the change and the list.
 */
#include "host/process/own_environment.h"

#include <cstdlib>
#include <mutex>

namespace tolvan::host::process {
namespace {

std::mutex gMutex;
std::vector<std::string>& ownVariables() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void setForThisProgram(const char* name, const char* value) {
  std::lock_guard lock(gMutex);
  if (std::getenv(name) != nullptr) return;
  if (::setenv(name, value, 0) == 0) ownVariables().emplace_back(name);
}

std::vector<std::string> variablesOfThisProgram() {
  std::lock_guard lock(gMutex);
  return ownVariables();
}

}  // namespace tolvan::host::process
