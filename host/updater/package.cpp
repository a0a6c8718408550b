/*
 * Finds the new program in a verified package held in memory. A package that begins like an x86-64
 * ELF program is returned as it is; one that begins like a ZIP archive is opened with libzip
 * straight from its buffer. There the entries are tried in archive order: the first 64 bytes of
 * each decide, and the first match is unpacked in full up to the size limit.
 */
#include "host/updater/package.h"

#include <zip.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/command.h"

namespace tolvan::host::updater {
namespace {

constexpr const char* kInvalidFormat = "invalid updater binary format";
constexpr std::size_t kElfHeaderBytes = 64;

bool isZip(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && b[0] == 'P' && b[1] == 'K' &&
         ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8));
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// Reads up to `limit` bytes of entry `index`; sets `tooLarge` when there is more.
std::optional<std::vector<std::uint8_t>> readEntry(zip_t* archive, zip_uint64_t index, std::size_t limit,
                                                   bool& tooLarge) {
  ZipFile file(zip_fopen_index(archive, index, 0));
  if (!file) return std::nullopt;  // encrypted, or a compression method libzip does not know
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  tooLarge = false;
  while (true) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // One piece can pass the limit by itself: with limit 64 and a piece of 1000 bytes, 64 are kept
    // and `tooLarge` is set.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      const std::size_t room = limit - out.size();
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(room));
      tooLarge = true;
      break;
    }
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  return out;
}

std::vector<std::uint8_t> programFromZip(const std::vector<std::uint8_t>& package, std::size_t maxBytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller, so `package` must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    throw CommandError("the update archive could not be read");
  }
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // The text belongs to `error`, so it is copied before `zip_error_fini`.
    const std::string reason = zip_error_strerror(&error);
    // A successful open takes over the source; after a failed one it still has to be freed here.
    zip_source_free(source);
    zip_error_fini(&error);
    throw CommandError("the update archive could not be read: " + reason);
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive.get(), index, 0);
    if (name == nullptr || std::string_view(name).ends_with('/')) continue;  // a folder
    bool tooLarge = false;
    // `tooLarge` is normal for this short read and is ignored. An entry that cannot be read is
    // passed over, as it may not be the program.
    auto head = readEntry(archive.get(), index, kElfHeaderBytes, tooLarge);
    if (!head || !isTargetProgram(*head)) continue;
    // Opens the entry anew from its start, and `readEntry` resets `tooLarge`.
    auto whole = readEntry(archive.get(), index, maxBytes, tooLarge);
    if (!whole) throw CommandError(std::string("the update archive's entry ") + name + " could not be unpacked");
    if (tooLarge) throw CommandError("the program in the update archive is larger than the updater accepts");
    return std::move(*whole);
  }
  throw CommandError("the update archive holds no program for linux-x86_64");
}

}  // namespace

bool isTargetProgram(std::span<const std::uint8_t> b) {
  if (b.size() < kElfHeaderBytes) return false;
  if (b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') return false;
  if (b[4] != 2 /* 64-bit */ || b[5] != 1 /* little-endian */) return false;
  const unsigned type = b[16] | (b[17] << 8);
  // Two little-endian bytes, like the type: 3E 00 gives 62.
  const unsigned machine = b[18] | (b[19] << 8);
  return (type == 2 /* executable */ || type == 3 /* position-independent */) && machine == 62 /* x86-64 */;
}

std::vector<std::uint8_t> programFromPackage(std::vector<std::uint8_t> package, std::size_t maxBytes) {
  if (isTargetProgram(package)) return package;
  if (isZip(package)) return programFromZip(package, maxBytes);
  throw CommandError(kInvalidFormat);
}

}  // namespace tolvan::host::updater
