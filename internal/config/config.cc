#include "internal/config/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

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
  if (out.empty()) out.push_back('.');
  return out;
}

// A listener's address: the variable's value, or nothing when it is unset or empty.
std::optional<std::string> GetAddr(const char* env_name) {
  const char* value = std::getenv(env_name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

}  // namespace

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string selectFilepath(const char* env_name, std::string_view default_path) {
  const char* value = std::getenv(env_name);
  if (value == nullptr || *value == '\0') return std::string(default_path);
  return value;
}

std::string GetSheetURL(std::string_view built_in) {
  return selectFilepath("STAGE_WALL_SHEET_URL", built_in);
}

std::optional<std::string> GetWebAddr() { return GetAddr("STAGE_WALL_WEB_ADDR"); }

std::optional<std::string> GetAdminAddr() { return GetAddr("STAGE_WALL_ADMIN_ADDR"); }

void ensureDirExists(std::string_view path) {
  std::string dir = DirOf(path);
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
  return path;
}

std::string GetScheduleFilepath() { return getFilepath("SCHEDULE_FILENAME", "data/schedule.json"); }

}  // namespace stage_wall::config
