// What `stage_wall --help` prints: the program's one line of usage and its settings.
#pragma once

#include <string_view>

namespace stage_wall::usage {

// A raw string, so line breaks and column spacing print exactly as typed; the text starts right
// after the opening parenthesis and ends with a newline of its own. A closing parenthesis directly
// followed by a double quote would end the literal early. The 15 seconds is typed by hand, not
// derived from settings::kImportPeriod, so a change to that period has to be repeated here.
inline constexpr std::string_view kHelp =
    R"(Usage: stage_wall [--help | --version]

Mirrors a dance ensemble's schedule sheet into a JSON file every 15 seconds and serves it
over gRPC on port 8080 and as HTTP/JSON on port 8090 until it is killed. Any other argument
is ignored.

Settings, from the environment:
  SCHEDULE_FILENAME      the schedule file (unset or empty: data/schedule.json)
  STAGE_WALL_SHEET_URL   link of the sheet to import, instead of the built-in one
  STAGE_WALL_WEB_ADDR    address of the people's listener (the wall, /healthz, /readyz),
                         such as :8070, 127.0.0.1:8070 or [::1]:8070 (unset: none)
  STAGE_WALL_TITLE       the wall's title and the calendar's name (unset: Расписание)
  STAGE_WALL_EVENT_MINUTES  how long a calendar event lasts after its start time, 1 to
                         10080 (unset: 120)
  STAGE_WALL_PUBLIC_URL  the wall's address behind a proxy, for its QR code (unset: the
                         address each browser used)
  STAGE_WALL_ADMIN_ADDR  address of the operator's listener (/status, /metrics, /healthz,
                         /readyz), best a loopback one such as 127.0.0.1:8071 (unset: none)

Options:
  --help     print this text and exit
  --version  print the version and exit
)";

}  // namespace stage_wall::usage
