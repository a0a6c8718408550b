// What a verified update package holds, told by its first bytes:
//
//   7F 'E' 'L' 'F'                           the new program itself
//   "PK" then 03 04, 05 06 or 07 08          a ZIP archive; the program is its first
//                                            file entry that is such a program
//   anything else, or fewer than 4 bytes     "invalid updater binary format"
//
// A program is a 64-bit little-endian ELF executable (fixed or position-independent)
// for x86-64, as the target "linux-x86_64" runs; an ELF file for another machine, an
// object file or a core file is refused with the same text. Only the chosen entry of an archive is
// read, into memory; no other entry is unpacked or written anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvan::host::updater {

// Whether `bytes` begin like a program this target runs.
bool isTargetProgram(std::span<const std::uint8_t> bytes);

// The program the package holds; throws CommandError otherwise. An archive entry
// larger than `maxBytes` unpacked is refused.
std::vector<std::uint8_t> programFromPackage(std::vector<std::uint8_t> package, std::size_t maxBytes);

}  // namespace tolvan::host::updater
