/*
 * Replaces the installed program by writing the new one to a temporary folder beside it and
 * renaming it into place. The order carries the guarantee: contents, permissions and flush come
 * before the rename, so the installed path never names a half-written file. A TempFolder on the
 * stack cleans up on every way out, and after the rename it has only the empty folder left to
 * remove.
 */
#include "host/updater/handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "host/command.h"

namespace tolvan::host::updater {
namespace {

std::string reason(int error) { return std::strerror(error); }

bool isPermissionProblem(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Removes what it holds unless released.
struct TempFolder {
  std::filesystem::path folder;
  std::filesystem::path file;
  // The file goes first, because rmdir only removes an empty folder.
  ~TempFolder() {
    if (!file.empty()) ::unlink(file.c_str());
    if (!folder.empty()) ::rmdir(folder.c_str());
  }
};

// A single write may take only part of the bytes, so the loop goes on from where the last one
// stopped and retries when a signal interrupted it.
void writeAll(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& file) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw CommandError("cannot install the update: writing " + file.string() + " failed (" + reason(errno) + ")");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void installProgram(std::span<const std::uint8_t> program, const std::filesystem::path& installed) {
  const std::filesystem::path folder = installed.parent_path();
  mode_t mode = 0755;
  struct stat current {};
  if (::stat(installed.c_str(), &current) == 0) {
    if (!S_ISREG(current.st_mode))
      throw CommandError("cannot install the update: " + installed.string() + " is not a regular file");
    // Drops the set-user-ID and set-group-ID bits and makes sure the owner can read and run the
    // file: 04755 becomes 0755, and 0644 becomes 0744.
    mode = current.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    mode |= S_IRUSR | S_IXUSR;
  }

  TempFolder temp;
  std::string pattern = (folder / ".tolvan-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Saved at once, since building the message may change errno.
    const int error = errno;
    if (isPermissionProblem(error))
      throw CommandError("cannot install the update: the folder " + folder.string() + " is not writable (" +
                         reason(error) + ")");
    throw CommandError("cannot install the update: no temporary folder in " + folder.string() + " (" + reason(error) +
                       ")");
  }
  temp.folder = pattern;
  const std::filesystem::path file = temp.folder / installed.filename();

  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) throw CommandError("cannot install the update: creating " + file.string() + " failed (" + reason(errno) + ")");
  // Set only once the file has been created, so the cleanup never removes something this call did
  // not make.
  temp.file = file;
  try {
    writeAll(fd, program, file);
    // fchmod sets the exact mode, while the mode given to open is reduced by the umask.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
      throw CommandError("cannot install the update: finishing " + file.string() + " failed (" + reason(errno) + ")");
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0)
    throw CommandError("cannot install the update: finishing " + file.string() + " failed (" + reason(errno) + ")");

  if (::rename(file.c_str(), installed.c_str()) != 0) {
    const int error = errno;
    if (isPermissionProblem(error))
      throw CommandError("cannot install the update: the folder " + folder.string() + " is not writable (" +
                         reason(error) + ")");
    throw CommandError("cannot install the update: replacing " + installed.string() + " failed (" + reason(error) + ")");
  }
  temp.file.clear();  // it is the installed program now
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is no failure: the new program is already in place by now.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace tolvan::host::updater
