// The process's settings from its environment. Where the schedule file lives: SCHEDULE_FILENAME, or
// data/schedule.json under the working directory. Resolving the path also makes sure its directory
// exists.
//
//   auto storage = store::NewScheduleStorage(config::GetScheduleFilepath());
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace stage_wall::config {

// getFilepath("SCHEDULE_FILENAME", "data/schedule.json"). Never fails.
std::string GetScheduleFilepath();

// selectFilepath, then ensureDirExists; returns the selected path whatever the latter met.
std::string getFilepath(const char* env_name, std::string_view default_path);

// The variable's value verbatim, or `default_path` when it is unset or empty.
std::string selectFilepath(const char* env_name, std::string_view default_path);

// Creates the directory part of `path` with its missing parents (0755 less the umask). Errors are
// dropped: a later save reports them with the path.
void ensureDirExists(std::string_view path);

// STAGE_WALL_SHEET_URL: the link of the sheet to import, used verbatim; `built_in` when the
// variable is unset or empty.
std::string GetSheetURL(std::string_view built_in);

// STAGE_WALL_WEB_ADDR: the address of the optional people's listener, the wall (":8070",
// "127.0.0.1:8070", "[::1]:8070"), or nullopt when the variable is unset or empty.
std::optional<std::string> GetWebAddr();

// STAGE_WALL_ADMIN_ADDR: the address of the optional operator's listener, in the same forms, or
// nullopt when the variable is unset or empty.
std::optional<std::string> GetAdminAddr();

// STAGE_WALL_TITLE: the wall page's title and the calendar's name, verbatim; "Расписание" when
// the variable is unset or empty.
std::string GetWallTitle();

// STAGE_WALL_EVENT_MINUTES: how long a timed calendar event lasts, a whole number of minutes
// from 1 to 10080 (a week); 120 when the variable is unset or empty. An error names the value.
absl::StatusOr<int> GetEventMinutes();

// STAGE_WALL_PUBLIC_URL: the wall page's address as people reach it (behind a proxy), an
// absolute http or https URL without a fragment; a bare origin gets its "/". Empty when the
// variable is unset or empty. An error names the value.
absl::StatusOr<std::string> GetPublicURL();

// The path without its last element, cleaned lexically: "." for a bare name, "/" for "/name".
std::string DirOf(std::string_view path);

}  // namespace stage_wall::config
