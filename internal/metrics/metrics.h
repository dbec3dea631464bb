// Counters the service keeps for its metrics page, and the Prometheus text exposition format
// (version 0.0.4) they are written in. The counters are objects main.cc builds and hands to the
// code that counts; they are safe to bump from any thread.
//
//   metrics::Counter calls;                                   // by two label values
//   calls.Add("/gulls.stage_wall.stageWall/Ping", "OK");
//   metrics::Text out;
//   out.Family("stage_wall_grpc_calls_total", "counter", "gRPC calls answered.");
//   for (const auto& [labels, n] : calls.Get()) {
//     out.Sample("stage_wall_grpc_calls_total",
//                {{"method", labels.first}, {"code", labels.second}}, n);
//   }
//   std::string body = out.Take();
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stage_wall::metrics {

// A count per pair of label values. Bumping a pair seen before takes a shared lock only.
class Counter {
 public:
  using Labels = std::pair<std::string, std::string>;

  void Add(std::string_view first, std::string_view second, uint64_t n = 1);
  // Every pair seen so far with its count, in label order.
  std::vector<std::pair<Labels, uint64_t>> Get() const;

 private:
  // Compares stored labels with views of them, so that a lookup copies nothing.
  struct Less {
    using is_transparent = void;
    using View = std::pair<std::string_view, std::string_view>;
    static View AsView(const Labels& l) { return {l.first, l.second}; }
    static const View& AsView(const View& v) { return v; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return AsView(a) < AsView(b);
    }
  };

  mutable std::shared_mutex mu_;
  std::map<Labels, std::unique_ptr<std::atomic<uint64_t>>, Less> counts_;  // guarded by mu_
};

// A level per label value that goes up and down (for instance, calls waiting for a slot).
class Gauge {
 public:
  void Add(std::string_view label, int64_t delta);
  std::vector<std::pair<std::string, int64_t>> Get() const;

 private:
  mutable std::shared_mutex mu_;
  // guarded by mu_
  std::map<std::string, std::unique_ptr<std::atomic<int64_t>>, std::less<>> levels_;
};

// The exposition text: each family's HELP and TYPE lines, then its samples. Texts that are not
// UTF-8 are made so.
class Text {
 public:
  using LabelList = std::vector<std::pair<std::string_view, std::string_view>>;

  // `type` is "counter" or "gauge".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const LabelList& labels, double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }

  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// `text` made fit for a label value of at most `max_bytes` (at least 3): invalid UTF-8 becomes
// U+FFFD, and a longer text is cut between characters and ends in "…". For texts that the
// service does not choose, which would otherwise make the page as large as they are.
std::string CutLabel(std::string_view text, size_t max_bytes);

// The content type of the exposition text.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace stage_wall::metrics
