/*
 * Turns system-clock times into epoch milliseconds and ISO text, and makes random ids from
 * OpenSSL's generator. The text is built on the millisecond count, so both forms of one time
 * agree, and no state is kept.
 */
#include "ui/core/clock.h"

#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace tolvan::ui {

std::int64_t epochMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string isoUtc(TimePoint t) {
  const std::int64_t ms = epochMillis(t);
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  // Integer division rounds toward zero, so a time before 1970 can leave a negative remainder: -1
  // ms becomes second -1 and 999 ms, printed as 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string nowIsoUtc() { return isoUtc(std::chrono::system_clock::now()); }

std::string randomUuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes for a UUID");
  // Fixes the version (4) and variant (binary 10) bits: 0xff becomes 0x4f here and 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace tolvan::ui
