#include "host/process/process_group.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "host/command.h"
#include "host/dispatcher.h"
#include "host/process/own_environment.h"

namespace tolvan::host::process {
namespace {

// In the forked child, where only async-signal-safe calls may be made.
[[noreturn]] void waitThenStart(pid_t parent, const char* program, char* const* argv, char* const* envp) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  // Nothing of ours stays open: not the till's sockets, not its database.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 65536; ++fd) close(fd);
  }
  const long rounds = std::chrono::duration_cast<std::chrono::milliseconds>(kRestartWait).count() / 20;
  const struct timespec pause {0, 20 * 1000 * 1000};
  for (long i = 0; i < rounds && getppid() == parent; ++i) nanosleep(&pause, nullptr);
  if (getppid() == parent) _exit(0);  // the till did not end: never two at once
  execve(program, argv, envp);
  _exit(127);
}

// Starts the waiting child and asks this program to end; throws CommandError when
// the program cannot be started.
void restart(const std::filesystem::path& program, const std::function<void()>& endProgram) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw CommandError("cannot restart: the program " + program.string() + " is missing");
  if (::access(program.c_str(), X_OK) != 0)
    throw CommandError("cannot restart: the program " + program.string() + " is not executable");

  // Everything the child needs is made before the fork.
  std::string file = program.string();
  std::vector<std::string> args = startArguments();
  std::vector<char*> argv;
  argv.push_back(file.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new till starts with the environment this one was started with.
  const std::vector<std::string> own = variablesOfThisProgram();
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(own.begin(), own.end(), name) == own.end()) envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw CommandError(std::string("cannot restart: ") + std::strerror(errno));
  if (child == 0) waitThenStart(parent, file.c_str(), argv.data(), envp.data());

  if (endProgram) {
    endProgram();
  } else {
    ::kill(parent, SIGTERM);
  }
}

}  // namespace

std::filesystem::path runningProgram() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

std::vector<std::string> startArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  if (!args.empty()) args.erase(args.begin());
  return args;
}

ProcessGroup::ProcessGroup(std::filesystem::path installedProgram, std::function<void()> endProgram)
    : installedProgram_(std::move(installedProgram)), endProgram_(std::move(endProgram)) {}

void ProcessGroup::registerWith(Dispatcher& dispatcher) {
  dispatcher.registerCommand("plugin:process|restart", [this](CommandRequest, Reply reply) {
    try {
      restart(installedProgram_, endProgram_);
    } catch (const CommandError& e) {
      reply(CommandResult::failure(e.what()));
      return;
    }
    // The program is ending: the call never answers. Dropping `reply` lets the
    // waiting caller go without resuming it.
  });
}

}  // namespace tolvan::host::process
