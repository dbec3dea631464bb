// The fake spreadsheet service (fake_sheets.py beside this file) run from a C++ test: it serves
// the sheet files of a directory the object owns, in turn, and a mode file the test can flip.
//
//   FakeSheets sheets(dir, {"ДАТА,НАЗВАНИЕ\n1 мая,Концерт\n"});
//   ASSERT_TRUE(sheets.ok());
//   auto parser = sheet::NewGoogleTableScheduleParser(sheets.origin());
//   sheets.SetMode("status-500");
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace stage_wall::support {

class FakeSheets {
 public:
  // Starts the server on 127.0.0.1:`port` (0: an ephemeral one). With several sheets, successive
  // export requests are answered with them in turn. Files go to `dir`, which must exist.
  FakeSheets(const std::filesystem::path& dir, const std::vector<std::string>& sheets,
             uint16_t port = 0);
  FakeSheets(const FakeSheets&) = delete;
  FakeSheets& operator=(const FakeSheets&) = delete;
  ~FakeSheets();

  // Whether the server started and reported its port.
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", the origin to build the downloader on.
  std::string origin() const;

  // Replaces sheet `index` (atomically: a request reads the old or the new text).
  void SetSheet(std::string_view csv, size_t index = 0);
  // Sets the mode of every request from now on ("status-500", "hang", ...); "" serves the sheets.
  void SetMode(std::string_view mode);
  // Export requests answered so far, or -1 when the server cannot be asked.
  int Requests() const;

 private:
  std::filesystem::path SheetPath(size_t index) const;

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Writes `bytes` to `path` through a file beside it and a rename, so readers never see a part.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes);
// The whole content of `path`, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace stage_wall::support
