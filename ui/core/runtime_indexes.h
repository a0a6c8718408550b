// Indexes the interface's queries need beyond those of the schema migrations.
// They are created when the database is first opened in a run, with IF NOT
// EXISTS, so the migrations themselves stay exactly as released.
#pragma once

#include <string>
#include <vector>

namespace tolvan::ui {

const std::vector<std::string>& runtimeIndexes();

}  // namespace tolvan::ui
