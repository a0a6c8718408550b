#include "host/fs/fs_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "host/command.h"
#include "host/config/path_scope.h"
#include "host/dispatcher.h"
#include "host/worker_pool.h"

namespace tolvan::host::fs {
namespace {

namespace stdfs = std::filesystem;


std::string errnoText() { return std::strerror(errno); }

const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return &value;
  }
  return nullptr;
}

std::string pathArg(const Json& args) {
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) throw CommandError("missing argument `path`");
  return it->get<std::string>();
}

// The path resolved for the work, after the scope test.
stdfs::path scopedPath(const CommandRequest& request, const std::string& path, const config::PathVariables& vars) {
  if (!config::pathAllowed(request.scope, path, vars)) throw CommandError(config::forbiddenPathRefusal(path));
  std::optional<stdfs::path> resolved = config::resolveScopedPath(path);
  if (!resolved) throw CommandError(config::forbiddenPathRefusal(path));
  return *resolved;
}

// Options of write_file that ask for something other than "create or replace".
void refuseOtherWriteOptions(const Headers& headers) {
  const std::string* text = findHeader(headers, "options");
  if (text == nullptr) return;
  Json options = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (options.is_discarded() || !options.is_object()) return;
  auto flag = [&](const char* name) -> std::optional<bool> {
    auto it = options.find(name);
    if (it == options.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  if (flag("append") == true) throw CommandError("write_file does not append");
  if (flag("createNew") == true) throw CommandError("write_file does not refuse an existing file");
  if (flag("create") == false) throw CommandError("write_file always creates a missing file");
  if (auto it = options.find("baseDir"); it != options.end() && !it->is_null())
    throw CommandError("write_file takes absolute paths only");
}

void makeFolder(const stdfs::path& folder, bool mustBeNew) {
  if (::mkdir(folder.c_str(), 0700) == 0) return;
  if (errno == EEXIST && !mustBeNew) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw CommandError("unable to create the folder " + folder.string() + ": a file is in the way");
  }
  throw CommandError("unable to create the folder " + folder.string() + ": " + errnoText());
}

void makeFolders(const stdfs::path& folder, bool recursive) {
  if (!recursive) {
    makeFolder(folder, /*mustBeNew=*/true);
    return;
  }
  stdfs::path prefix;
  for (const stdfs::path& part : folder) {
    prefix /= part;
    if (prefix == prefix.root_path()) continue;
    makeFolder(prefix, /*mustBeNew=*/false);
  }
}

// Closes the descriptor it holds when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string temporaryName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(random() % 1000000) + ".tmp";
}

// Writes `bytes` to a temporary file beside `target`, flushes it to the disk and
// renames it over `target`.
void writeReplacing(const stdfs::path& target, const Bytes& bytes, const std::string& shownPath) {
  const std::string failure = "unable to write " + shownPath + ": ";
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") throw CommandError(failure + "not a file name");
  Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw CommandError(failure + errnoText());

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temporaryName(name);
    fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw CommandError(failure + errnoText());
  }
  if (fd < 0) throw CommandError(failure + "no free temporary name");
  Fd file(fd);

  auto abandon = [&](const std::string& why) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw CommandError(failure + why);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abandon(errnoText());
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) abandon(errnoText());
  if (::close(file.release()) != 0) abandon(errnoText());

  // Checked once more just before the rename: a link put in place meanwhile is
  // refused too (and rename would replace the link itself, never write through it).
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    abandon("the target is a symbolic link");
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) abandon(errnoText());
  ::fsync(dir.get());
}

}  // namespace


FsGroup::FsGroup(WorkerPool& workers, std::filesystem::path appData)
    : workers_(workers), appData_(std::move(appData)) {}

void FsGroup::registerWith(Dispatcher& dispatcher) {
  // Each command runs on a worker; a failure it throws becomes its answer.
  auto onWorker = [this](auto work) {
    return [this, work](CommandRequest req, Reply reply) {
      workers_.post([this, work, req = std::move(req), reply = std::move(reply)] {
        try {
          const config::PathVariables vars{appData_};
          reply(work(req, vars));
        } catch (const std::exception& e) {
          reply(CommandResult::failure(e.what()));
        }
      });
    };
  };

  dispatcher.registerCommand("plugin:fs|exists", onWorker([](const CommandRequest& req, const config::PathVariables& vars) {
    const std::string path = pathArg(req.args);
    scopedPath(req, path, vars);
    std::error_code ec;
    const bool found = stdfs::exists(stdfs::path(path), ec);
    if (ec) throw CommandError("unable to look for " + path + ": " + ec.message());
    return CommandResult::json(found);
  }));

  dispatcher.registerCommand("plugin:fs|mkdir", onWorker([](const CommandRequest& req, const config::PathVariables& vars) {
    const std::string path = pathArg(req.args);
    const stdfs::path folder = scopedPath(req, path, vars);
    bool recursive = false;
    if (auto it = req.args.find("options"); it != req.args.end() && it->is_object()) {
      if (auto r = it->find("recursive"); r != it->end() && r->is_boolean()) recursive = r->get<bool>();
    }
    makeFolders(folder, recursive);
    return CommandResult::json(nullptr);
  }));

  dispatcher.registerCommand("plugin:fs|write_file", onWorker([](const CommandRequest& req,
                                                                 const config::PathVariables& vars) {
    const std::string* header = findHeader(req.headers, "path");
    if (header == nullptr) throw CommandError("missing header `path`");
    std::optional<std::string> path = config::percentDecode(*header);
    if (!path) throw CommandError("invalid percent-encoding in the header `path`");
    refuseOtherWriteOptions(req.headers);
    const stdfs::path target = scopedPath(req, *path, vars);
    // A link in the file's place is refused, wherever it points.
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw CommandError("unable to write " + *path + ": the target is a symbolic link");
    writeReplacing(target, req.body, *path);
    return CommandResult::json(nullptr);
  }));
}

}  // namespace tolvan::host::fs
