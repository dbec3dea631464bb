/*
 * Tallies numbers per label in maps of atomics and renders samples as Prometheus text. An update
 * to a known label runs under the shared lock; a new label needs the exclusive one, because
 * inserting changes the map. Get copies the values out, so the caller formats them without holding
 * a lock. Text only appends to its buffer, so the order of calls is the order on the page.
 */
#include "internal/metrics/metrics.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "absl/strings/str_format.h"
#include "internal/text/utf8.h"

namespace stage_wall::metrics {

void Counter::Add(std::string_view first, std::string_view second, uint64_t n) {
  {
    std::shared_lock lock(mu_);
    if (auto it = counts_.find(Less::View(first, second)); it != counts_.end()) {
      it->second->fetch_add(n, std::memory_order_relaxed);
      return;
    }
  }
  // The shared lock is released first, as a shared_mutex cannot be upgraded. Another thread may
  // insert the same pair in between; try_emplace then finds it and its count is kept.
  std::unique_lock lock(mu_);
  auto [it, inserted] = counts_.try_emplace(Labels(first, second));
  if (inserted) it->second = std::make_unique<std::atomic<uint64_t>>(0);
  it->second->fetch_add(n, std::memory_order_relaxed);
}

std::vector<std::pair<Counter::Labels, uint64_t>> Counter::Get() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<Labels, uint64_t>> out;
  out.reserve(counts_.size());
  // Other threads may add under the shared lock meanwhile, so the counts need not belong to one
  // instant.
  for (const auto& [labels, n] : counts_) out.emplace_back(labels, n->load());
  return out;
}

void Gauge::Add(std::string_view label, int64_t delta) {
  {
    std::shared_lock lock(mu_);
    if (auto it = levels_.find(label); it != levels_.end()) {
      it->second->fetch_add(delta, std::memory_order_relaxed);
      return;
    }
  }
  std::unique_lock lock(mu_);
  auto [it, inserted] = levels_.try_emplace(std::string(label));
  // A new label starts at 0 even when its first delta is negative.
  if (inserted) it->second = std::make_unique<std::atomic<int64_t>>(0);
  it->second->fetch_add(delta, std::memory_order_relaxed);
}

std::vector<std::pair<std::string, int64_t>> Gauge::Get() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, int64_t>> out;
  out.reserve(levels_.size());
  for (const auto& [label, level] : levels_) out.emplace_back(label, level->load());
  return out;
}

namespace {

// HELP text escapes the backslash and the line feed; label values the quote as well.
void AppendEscaped(std::string& out, std::string_view raw, bool quote) {
  std::string valid;
  text::AppendReplacingInvalidUtf8(valid, raw);
  // Going byte by byte is enough: in valid UTF-8 the bytes of a multi-byte character are all 0x80
  // or above.
  for (char c : valid) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string CutLabel(std::string_view text, size_t max_bytes) {
  std::string out;
  text::AppendReplacingInvalidUtf8(out, text);
  if (out.size() <= max_bytes) return out;
  static constexpr std::string_view kEllipsis = "\u2026";
  // Steps back while the first byte dropped continues a character. With "abcdéfgh" (9 bytes) and a
  // limit of 8, `end` goes from 5 to 4, giving "abcd…", 7 bytes.
  size_t end = max_bytes - kEllipsis.size();
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  out += kEllipsis;
  return out;
}

void Text::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ");
  AppendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Text::Sample(std::string_view name, const LabelList& labels, double value) {
  out_.append(name);
  if (!labels.empty()) {
    out_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out_ += ',';
      out_.append(labels[i].first).append("=\"");
      AppendEscaped(out_, labels[i].second, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  // NaN and the infinities come first because they have no int64_t value to cast to below.
  if (std::isnan(value)) {
    out_ += "NaN";
  } else if (std::isinf(value)) {
    out_ += value > 0 ? "+Inf" : "-Inf";
  } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
    // 3.0 gives "3"; 1e15 takes the other branch and gives "1e+15".
    out_ += absl::StrFormat("%d", static_cast<int64_t>(value));
  } else {
    out_ += absl::StrFormat("%.15g", value);
  }
  out_ += '\n';
}

}  // namespace stage_wall::metrics
