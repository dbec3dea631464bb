// The benchmark schedule: `days` days of three performances each, Russian texts, built the same
// way as a GetDaysRsp (for the baseline server) and as a schedule file (for the service).
#pragma once

#include <cstdio>
#include <string>

#include "proto/main.pb.h"

namespace stage_wall::bench {

struct FixturePerformance {
  std::string time_collection, time_start, place, name, costumes;
  std::vector<std::string> numbers;
};

inline FixturePerformance PerformanceOf(int day, int i) {
  static const char* kNumbers[] = {"Калинка", "Барыня",  "Яблочко", "Кадриль",
                                   "Берёзка", "Русская", "Хоровод", "Полянка"};
  FixturePerformance p;
  p.time_collection = std::to_string(9 + i) + ":00";
  p.time_start = std::to_string(10 + i) + ":30";
  p.place = "Дом культуры «Чайка», Москва, улица Ленина, дом " + std::to_string(day + 1);
  p.name = "Праздничный концерт ансамбля, программа №" + std::to_string(day * 3 + i + 1);
  p.costumes = "Красные сарафаны, белые рубахи, кокошники и сапоги";
  for (int n = 0; n < 6; ++n) p.numbers.push_back(kNumbers[(day + i + n) % 8]);
  return p;
}

// Day `day` as YYYY-MM-DD, counting from 1 March 2025 (no month beyond 28 days is used).
inline std::string DateOf(int day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", 2025 + day / (12 * 28), 1 + (day / 28) % 12,
                1 + day % 28);
  return text;
}

inline gulls::stage_wall::GetDaysRsp FixtureReply(int days) {
  gulls::stage_wall::GetDaysRsp reply;
  for (int d = 0; d < days; ++d) {
    auto* day = reply.add_days();
    day->set_date(DateOf(d) + " 00:00:00 +0000 UTC");
    for (int i = 0; i < 3; ++i) {
      FixturePerformance f = PerformanceOf(d, i);
      auto* p = day->add_performances();
      p->set_time_collection(f.time_collection);
      p->set_time_start(f.time_start);
      p->set_place(f.place);
      p->set_name(f.name);
      for (const auto& n : f.numbers) p->add_numbers()->set_name(n);
      p->set_costumes(f.costumes);
    }
  }
  return reply;
}

// The same schedule in the schedule file's format (texts here need no escapes).
inline std::string FixtureFile(int days) {
  std::string out = "[";
  auto str = [&](const std::string& s) { out += "\"" + s + "\""; };
  for (int d = 0; d < days; ++d) {
    if (d > 0) out += ",";
    out += "{\"date\":";
    str(DateOf(d) + "T00:00:00Z");
    out += ",\"performances\":[";
    for (int i = 0; i < 3; ++i) {
      FixturePerformance f = PerformanceOf(d, i);
      if (i > 0) out += ",";
      out += "{\"time_collection\":";
      str(f.time_collection);
      out += ",\"time_start\":";
      str(f.time_start);
      out += ",\"place\":";
      str(f.place);
      out += ",\"name\":";
      str(f.name);
      out += ",\"numbers\":[";
      for (std::size_t n = 0; n < f.numbers.size(); ++n) {
        if (n > 0) out += ",";
        out += "{\"name\":";
        str(f.numbers[n]);
        out += "}";
      }
      out += "],\"costumes\":";
      str(f.costumes);
      out += "}";
    }
    out += "]}";
  }
  return out + "]";
}

}  // namespace stage_wall::bench
