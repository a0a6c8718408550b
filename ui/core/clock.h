// Time stamps and ids the till writes.
#pragma once

#include <chrono>
#include <string>

namespace tolvan::ui {

using TimePoint = std::chrono::system_clock::time_point;

// ISO 8601 UTC text with milliseconds and a trailing "Z": 2025-03-01T09:30:00.000Z.
std::string isoUtc(TimePoint t);
std::string nowIsoUtc();
// Milliseconds since the Unix epoch.
std::int64_t epochMillis(TimePoint t);

// A random version 4 UUID in its 36-character lower-case form.
std::string randomUuid();

}  // namespace tolvan::ui
