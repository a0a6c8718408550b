// Putting a verified program in the place of the installed one.
//
// 1. A new private folder (0700) is made beside the installed program, in the same
//    folder, so that the rename below stays within one file system.
// 2. The program is written there from memory (the exact bytes that were verified),
//    with the installed program's permission bits (0755 when there is none yet),
//    and flushed to disk.
// 3. It is renamed over the installed program: at every moment the installed path
//    holds either the whole old program or the whole new one. The folder is
//    flushed, and the temporary folder removed.
//
// A folder that cannot be written fails with
//   "cannot install the update: the folder <folder> is not writable (<reason>)"
// and any later failure with a text of its own; either way the installed program
// is left as it was and nothing is left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace tolvan::host::updater {

// Throws CommandError on failure.
void installProgram(std::span<const std::uint8_t> program, const std::filesystem::path& installed);

}  // namespace tolvan::host::updater
