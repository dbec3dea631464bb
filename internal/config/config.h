// Where the schedule file lives: SCHEDULE_FILENAME, or data/schedule.json under the working
// directory. Resolving the path also makes sure its directory exists.
//
//   auto storage = schedule_storage::NewScheduleStorage(config::GetScheduleFilepath());
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The path without its last element, cleaned lexically: "." for a bare name, "/" for "/name".
std::string DirOf(std::string_view path);

}  // namespace stage_wall::config
