#include "internal/sheet/parser.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "internal/sheet/csv.h"
#include "internal/text/absl_view.h"

namespace stage_wall::sheet {
namespace {

bool IsIDChar(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

absl::Status NotFound() {
  return absl::InvalidArgumentError("Не удалось найти ID таблицы в ссылке");
}

// The inner fault also travels on its own, for those who show it apart from the message.
absl::Status WithReason(absl::Status status, std::string_view why) {
  status.SetPayload(kReasonPayload, absl::Cord(std::string(why)));
  return status;
}

absl::Status DownloadError(std::string_view why) {
  return WithReason(
      absl::UnavailableError(absl::StrFormat("Ошибка при скачивании таблицы: %s", why)), why);
}

absl::Status StatusError(long code) {
  return absl::FailedPreconditionError(
      absl::StrFormat("Ошибка: статус код %d (убедитесь, что таблица публичная)", code));
}

absl::Status DecodeError(std::string_view why) {
  return WithReason(
      absl::InvalidArgumentError(absl::StrFormat("Ошибка при парсинге CSV в структуру: %s", why)),
      why);
}

// State of one transfer, shared with the libcurl callbacks.
struct Transfer {
  CURL* curl = nullptr;
  size_t max_body = 0;
  std::string body;
  bool redirect = false;   // the current header block is a redirect to follow
  bool responded = false;  // the final response's headers are complete
  long status = 0;         // its status code
  bool too_big = false;
  std::chrono::steady_clock::duration idle_limit{};
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  bool idle = false;  // no byte arrived for idle_limit
};

// libcurl's own low-speed check averages over a window of seconds, so a burst followed by silence
// would run well past the bound; this measures the silence itself. Called about once a second.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t.last_byte < t.idle_limit) return 0;
  t.idle = true;
  return 1;
}

// The codes whose Location is followed. Any other answer, a 300, 304 or 305 with a Location
// included, is the final one, and fails unless it is 200.
bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  t.last_byte = std::chrono::steady_clock::now();
  if (t.responded) return line.size();  // trailers
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  if (absl::StartsWithIgnoreCase(text::Av(line), "location:") && IsRedirect(code))
    t.redirect = true;
  if (line != "\r\n" && line != "\n") return line.size();
  // End of one header block: an interim answer, a redirect hop or the response itself.
  const bool hop = (code >= 100 && code < 200) || t.redirect;
  t.redirect = false;
  if (hop) return line.size();
  t.responded = true;
  t.status = code;
  // Any status but 200 fails before a byte of the body is read.
  return code == 200 ? line.size() : 0;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  t.last_byte = std::chrono::steady_clock::now();
  if (len > t.max_body - t.body.size()) {
    t.too_big = true;
    return 0;
  }
  if (t.body.empty()) {
    curl_off_t expected = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    if (expected > 0) t.body.reserve(std::min<size_t>(expected, t.max_body));
  }
  t.body.append(data, len);
  return len;
}

long Millis(absl::Duration d) { return static_cast<long>(absl::ToInt64Milliseconds(d)); }

class parser : public IDataParser {
 public:
  parser(std::string origin, DownloadLimits limits) : origin_(std::move(origin)), limits_(limits) {}

  absl::Status Parse(std::stop_token, std::string_view url, const Rows& rows) override {
    absl::StatusOr<std::string_view> sheetID = FindSheetID(url);
    if (!sheetID.ok()) return sheetID.status();
    const std::string csvURL = ExportURL(origin_, *sheetID);

    absl::StatusOr<std::string> body = Download(csvURL);
    if (!body.ok()) return body.status();
    if (absl::Status s = DecodeCsv(*body, rows); !s.ok())
      return DecodeError(std::string(s.message()));
    return absl::OkStatus();
  }

 private:
  absl::StatusOr<std::string> Download(const std::string& csvURL) const {
    static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global_init != CURLE_OK) return DownloadError(curl_easy_strerror(global_init));

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return DownloadError("curl_easy_init failed");
    Transfer t;
    t.curl = curl.get();
    t.max_body = limits_.max_body_bytes;
    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, csvURL.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Only the web: a redirect must not lead the download to a file or another protocol.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, Millis(limits_.connect_timeout)));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, Millis(limits_.total_timeout)));
    t.idle_limit = absl::ToChronoNanoseconds(limits_.idle_timeout);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = curl_easy_perform(c);
    if (t.responded && t.status != 200) return StatusError(t.status);
    if (rc == CURLE_OK) {
      // A redirect that libcurl chose not to follow ends the transfer too.
      long code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      if (code != 200) return StatusError(code);
      return std::move(t.body);
    }
    const std::string why =
        t.too_big ? absl::StrFormat("the response body exceeds %d bytes", t.max_body)
        : t.idle
            ? absl::StrFormat("Get \"%s\": no data received for %s", csvURL,
                              absl::FormatDuration(limits_.idle_timeout))
            : absl::StrFormat("Get \"%s\": %s", csvURL, *error ? error : curl_easy_strerror(rc));
    // Once the response is in, a failure is one of reading its body.
    return t.responded ? DecodeError(why) : DownloadError(why);
  }

  const std::string origin_;
  const DownloadLimits limits_;
};

}  // namespace

absl::StatusOr<std::string_view> FindSheetID(std::string_view url) {
  for (size_t at = url.find("/d/"); at != std::string_view::npos; at = url.find("/d/", at + 1)) {
    const size_t begin = at + 3;
    size_t end = begin;
    while (end < url.size() && IsIDChar(url[end])) ++end;
    if (end > begin) return url.substr(begin, end - begin);
  }
  return NotFound();
}

std::string ExportURL(std::string_view origin, std::string_view sheetID) {
  return absl::StrFormat("%s/spreadsheets/d/%s/export?format=csv", origin, sheetID);
}

std::unique_ptr<IDataParser> NewGoogleTableScheduleParser(std::string origin,
                                                          DownloadLimits limits) {
  return std::make_unique<parser>(std::move(origin), limits);
}

}  // namespace stage_wall::sheet
