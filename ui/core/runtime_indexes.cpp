#include "ui/core/runtime_indexes.h"

namespace tolvan::ui {

const std::vector<std::string>& runtimeIndexes() {
  static const std::vector<std::string> statements = {};
  return statements;
}

}  // namespace tolvan::ui
