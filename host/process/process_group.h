// The process command group: "plugin:process|restart".
//
//   restart {} -> never answers: this program ends and the installed program (the
//       new version, after an update) starts in its place, with the arguments this
//       one was started with.
//
// How: the installed program must be an executable regular file, or the call fails
// with a text and nothing else happens. A waiting child is then forked: it holds no
// file of ours open (so a listening socket or a database lock goes with us), waits
// until this program has ended (at most kRestartWait), and then executes the
// installed program. This program is asked to end through `endProgram`, which for
// the window and for tolvan-serve is SIGTERM: both save the open tickets and end
// with exit code 0. The interface has saved its open tickets before asking.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tolvan::host {
class Dispatcher;
}

namespace tolvan::host::process {

inline constexpr std::chrono::minutes kRestartWait{5};

// The file of the running program, read when the program starts: once an update
// has replaced it, /proc/self/exe no longer names the installed path.
std::filesystem::path runningProgram();
// The arguments the running program was started with, its own name left out.
std::vector<std::string> startArguments();

class ProcessGroup {
 public:
  // `endProgram` empty: SIGTERM to this process.
  ProcessGroup(std::filesystem::path installedProgram, std::function<void()> endProgram);

  void registerWith(Dispatcher& dispatcher);

 private:
  std::filesystem::path installedProgram_;
  std::function<void()> endProgram_;
};

}  // namespace tolvan::host::process
