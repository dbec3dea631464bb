/*
 * Reads settings from environment variables, treating an empty variable like an unset one. The
 * string settings are passed on verbatim with a fallback or nullopt, while the event length and
 * the public URL are checked and come back as a value or an error quoting the bad text. Resolving
 * the schedule path also creates its directories, whose names come from a purely lexical cleaning
 * that does not look at the file system. Nothing is cached, so each call reads the environment
 * again.
 */
#include "internal/config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "absl/strings/str_format.h"
#include "internal/text/quote.h"

namespace stage_wall::config {
namespace {

// Lexical cleaning: collapses repeated slashes, drops "." elements, removes each ".." with the
// element before it (and right after a leading slash), drops a trailing slash; "" becomes ".".
std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elems;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which cannot be removed
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real element can be cancelled, not a kept "..": for "a/../../" the first ".."
      // removes "a", the second finds nothing above dotdots and is kept, giving "..". In a rooted
      // path such a ".." is dropped, since "/.." is "/".
      if (elems.size() > dotdots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elems[i]);
  }
  // A rooted path has at least its "/" by now, so only a relative path that cancelled out, or an
  // empty one, becomes ".".
  if (out.empty()) out.push_back('.');
  return out;
}

// A setting's value, or nothing when the variable is unset or empty.
std::optional<std::string> GetSetting(const char* env_name) {
  const char* value = std::getenv(env_name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

}  // namespace

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the part handed to Clean, so "/name" gives "/" and not ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string selectFilepath(const char* env_name, std::string_view default_path) {
  // Only picks a string and touches no file, which lets the sheet URL and the title use it too.
  return GetSetting(env_name).value_or(std::string(default_path));
}

std::string GetSheetURL(std::string_view built_in) {
  return selectFilepath("STAGE_WALL_SHEET_URL", built_in);
}

std::optional<std::string> GetWebAddr() { return GetSetting("STAGE_WALL_WEB_ADDR"); }

std::optional<std::string> GetAdminAddr() { return GetSetting("STAGE_WALL_ADMIN_ADDR"); }

std::string GetWallTitle() { return selectFilepath("STAGE_WALL_TITLE", "Расписание"); }

absl::StatusOr<int> GetEventMinutes() {
  const std::optional<std::string> value = GetSetting("STAGE_WALL_EVENT_MINUTES");
  if (!value) return 120;
  const std::string_view text(*value);
  int minutes = 0;
  // The limit of five characters keeps the sum at 99999 or less for digits, so int cannot
  // overflow. A sign, space or letter ends the scan with false, and its odd contribution to
  // minutes is then discarded; "00090" passes as 90.
  const bool digits = text.size() <= 5 && std::all_of(text.begin(), text.end(), [&](char c) {
                        minutes = minutes * 10 + (c - '0');
                        return c >= '0' && c <= '9';
                      });
  if (!digits || minutes < 1 || minutes > 10080) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "Invalid STAGE_WALL_EVENT_MINUTES: %s is not a number of minutes from 1 to 10080",
        text::Quote(text)));
  }
  return minutes;
}

absl::StatusOr<std::string> GetPublicURL() {
  const std::optional<std::string> value = GetSetting("STAGE_WALL_PUBLIC_URL");
  if (!value) return std::string();
  std::string url = *value;
  std::string_view rest(url);
  bool scheme = false;
  // At most one prefix is taken off, and the match is case-sensitive.
  for (std::string_view prefix : {"https://", "http://"}) {
    if (!scheme && rest.substr(0, prefix.size()) == prefix) {
      rest.remove_prefix(prefix.size());
      scheme = true;
    }
  }
  const size_t host_end = rest.find_first_of("/?");
  // The comparison is unsigned so that the bytes of non-ASCII UTF-8 text, negative where char is
  // signed, pass; spaces and control characters do not, and refusing '#' rules out a fragment.
  const bool plain = std::all_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '#' && c != '"' && c != '<' &&
           c != '>' && c != '\\';
  });
  if (!scheme || !plain || rest.substr(0, host_end).empty()) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "Invalid STAGE_WALL_PUBLIC_URL: %s is not an http or https address", text::Quote(url)));
  }
  // Appending may reallocate url and leave rest dangling, so it comes after the last use of rest.
  if (host_end == std::string_view::npos) url.push_back('/');
  return url;
}

void ensureDirExists(std::string_view path) {
  std::string dir = DirOf(path);
  // These two need no creating; a bare file name ends here.
  if (dir == "." || dir == "/") return;
  // Create each prefix in turn; one that exists already (or cannot be made) is passed over, and
  // whatever stays missing shows up when the file is saved or read.
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    ::mkdir(dir.substr(0, pos).c_str(), 0755);
  }
  ::mkdir(dir.c_str(), 0755);
}

std::string getFilepath(const char* env_name, std::string_view default_path) {
  std::string path = selectFilepath(env_name, default_path);
  ensureDirExists(path);
  // The path is returned as selected; only the directory creation works on a cleaned copy.
  return path;
}

std::string GetScheduleFilepath() { return getFilepath("SCHEDULE_FILENAME", "data/schedule.json"); }

}  // namespace stage_wall::config
