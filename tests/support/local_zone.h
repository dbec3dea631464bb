// The local zone a test program reads dates in, for the GoogleTest binaries (through fixtures.h)
// and for the fuzz targets alike.
//
//   const bool kMoscow = support::UseLocalZone("Europe/Moscow");
#pragma once

#include <stdlib.h>

#include <ctime>

namespace stage_wall::support {

// Sets TZ for the whole program; call it in a namespace-scope initializer, before anything looks
// the local zone up. Returns true, for that initializer.
inline bool UseLocalZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
  return true;
}

}  // namespace stage_wall::support
