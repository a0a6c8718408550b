// The file-system command group: "plugin:fs|exists", "plugin:fs|mkdir" and
// "plugin:fs|write_file".
//
//   exists {path} -> true or false.
//   mkdir {path, options: {recursive}} -> null. With recursive true the folder and
//       every missing parent are made, and a folder that exists already is no
//       failure; without it only the folder itself is made, and it must not exist.
//       Folders are made owner-only (0700).
//   write_file: the body is the file's content as raw bytes; the header `path` holds
//       the target path percent-encoded, the header `options` JSON text (ignored when
//       it is not valid JSON; options that ask for anything but "create or replace"
//       are refused) -> null. The file is created or its content replaced by exactly
//       these bytes. The bytes go to a temporary file in the same folder, which is
//       then renamed over the target, so a write that breaks off leaves the old file
//       or none, never a truncated one. A target that is a symbolic link is refused.
//       New files are owner-only (0600).
//
// Every path (after decoding) must lie inside the call's scope, with "$APPDATA" the
// application-data folder; otherwise the call fails with "forbidden path: <path>"
// and nothing is touched. The work runs on the host's worker threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::host {
class Dispatcher;
class WorkerPool;
}  // namespace tolvan::host

namespace tolvan::host::fs {

class FsGroup {
 public:
  FsGroup(WorkerPool& workers, std::filesystem::path appData);

  void registerWith(Dispatcher& dispatcher);

 private:
  WorkerPool& workers_;
  std::filesystem::path appData_;
};

}  // namespace tolvan::host::fs
