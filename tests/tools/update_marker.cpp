// update_marker: a stand-in "new version" for the update browser test. Once the
// till has installed it over the program it runs as and restarted, it writes
// "<its own path>.started" holding the arguments it was given, one per line, and
// ends.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

int main(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  const std::filesystem::path marker = self.string() + ".started";
  const std::filesystem::path partial = marker.string() + ".part";
  {
    std::ofstream out(partial);
    out << "pid " << getpid() << "\n";
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    if (!out) return 1;
  }
  std::filesystem::rename(partial, marker, ec);
  return ec ? 1 : 0;
}
