// Hand-written schedule files, each with the days it reads as: the table that the decoder's
// tests and the API's reply writer's tests share. Dates are read in Moscow time: the tests set TZ
// before the local zone is first looked up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "internal/models/date_time.h"
#include "internal/models/day.h"

namespace stage_wall::store::test_files {

// A date written with +03:00 is expected as Local, not as Fixed, because its offset is the one
// Moscow has on that day. If the local zone were another, the "every member" case would no longer
// match.
inline models::DateTime MoscowMidnight(int y, int m, int d) {
  return models::DateTime::Local(absl::FromCivil(absl::CivilDay(y, m, d), models::LocalZone()));
}
// For dates written with "Z", which are expected to keep UTC and not turn into local time.
inline models::DateTime UTCMidnight(int y, int m, int d) {
  return models::DateTime::UTC(absl::FromCivil(absl::CivilDay(y, m, d), absl::UTCTimeZone()));
}

// Sets the name and the numbers only; the other texts stay empty, which is also what the decoder
// has to leave for members that a file lacks.
inline models::DayPerformance Performance(std::string name, std::vector<std::string> numbers = {}) {
  models::DayPerformance p;
  p.Name = std::move(name);
  for (std::string& n : numbers) p.Numbers.push_back(models::Number{std::move(n)});
  return p;
}

// `depth` objects, each the only member of the one around it.
inline std::string Nested(int depth) {
  // Nested(2) gives {"a":{"a":null}}: the openings come first, then as many closing braces.
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "null";
  s.append(static_cast<size_t>(depth), '}');
  return s;
}

// One case: a label for test output, the bytes to decode and the days expected from them. The
// bytes are a std::string because the deep-nesting case is put together at run time.
struct HandWrittenFile {
  const char* name;
  std::string file;
  std::vector<models::Day> want;
};

// Builds the table anew on each call, so the Moscow dates are worked out when a test asks for them
// and not during static initialization, when TZ might not be set yet.
inline std::vector<HandWrittenFile> HandWrittenFiles() {
  using models::DateTime;
  using models::Day;
  using models::DayPerformance;
  // The expected day of two cases, the one with exact keys and the one with keys in mixed letter
  // case. The list is created empty here, since the push_back below needs an optional that holds a
  // value.
  Day full{MoscowMidnight(2025, 3, 8), std::vector<DayPerformance>{}};
  DayPerformance p;
  p.TimeCollection = "9:30";
  p.TimeStart = "10:00";
  p.Place = "Сцена";
  p.Name = "Концерт";
  // The same number twice on purpose: repeats are kept, in file order.
  p.Numbers = {{"Калинка"}, {"Калинка"}};
  p.Costumes = "красные";
  full.Performances->push_back(p);

  return {
      {"empty array", "[]", {}},
      {"null", "null", {}},
      {"white space around", " \n\t[ ]\r\n", {}},
      {"empty day", "[{}]", {Day{}}},
      {"every member",
       R"([{"date":"2025-03-08T00:00:00+03:00","performances":[{"time_collection":"9:30",)"
       R"("time_start":"10:00","place":"Сцена","name":"Концерт","numbers":[{"name":"Калинка"},)"
       R"({"name":"Калинка"}],"costumes":"красные"}]}])",
       {full}},
      {"keys equal but for letter case",
       R"([{"DATE":"2025-03-08T00:00:00+03:00","Performances":[{"Time_Collection":"9:30",)"
       R"("TIME_START":"10:00","pLaCe":"Сцена","Name":"Концерт","NUMBERS":[{"NaMe":"Калинка"},)"
       R"({"name":"Калинка"}],"costumeſ":"красные"}]}])",
       {full}},
      // "numberſ" has the byte length of "costumes", "time_ſtart" that of no name.
      {"folded keys of another name's length",
       R"([{"performances":[{"numberſ":[{"name":"Калинка"}],"time_ſtart":"10:00"}]}])",
       {Day{DateTime(), std::vector<DayPerformance>{[] {
              DayPerformance p = Performance("", {"Калинка"});
              p.TimeStart = "10:00";
              return p;
            }()}}}},
      {"unknown members ignored",
       R"([{"x":{"deep":[1,2.5e3,{"a":null}]},"date":"0001-01-01T00:00:00Z","dates":"?",)"
       R"("performances":[{"nam":1,"name":"n","numbers":[{"title":"t"}]}]}])",
       {Day{DateTime(), std::vector<DayPerformance>{Performance("n", {""})}}}},
      {"null members",
       R"([{"date":null,"performances":null},{"performances":[{"name":null,"numbers":null}]}])",
       {Day{}, Day{DateTime(), std::vector<DayPerformance>{Performance("")}}}},
      {"missing numbers",
       R"([{"performances":[{"name":"n"}]}])",
       {Day{DateTime(), std::vector<DayPerformance>{Performance("n")}}}},
      {"null elements are skipped",
       R"([null,{"performances":[null,{"numbers":[null,{"name":"x"},null]}]},null])",
       {Day{DateTime(), std::vector<DayPerformance>{Performance("", {"x"})}}}},
      {"escapes",
       R"([{"performances":[{"name":"\u003c\n\"\u00e9\ud83d\ude00"}]}])",
       {Day{DateTime(), std::vector<DayPerformance>{Performance("<\n\"é😀")}}}},
      {"invalid UTF-8 reads as U+FFFD",
       "[{\"performances\":[{\"name\":\"a\xff\xc3z\"}]}]",
       {Day{DateTime(), std::vector<DayPerformance>{Performance("a\xef\xbf\xbd\xef\xbf\xbdz")}}}},
      {"dates in their zones",
       R"([{"date":"2025-03-08T00:00:00Z"},{"date":"2025-03-08T00:00:00.123456789123+05:00"}])",
       {Day{UTCMidnight(2025, 3, 8), std::nullopt},
        Day{DateTime::Fixed(absl::FromUnixNanos(1741374000123456789), 5 * 3600), std::nullopt}}},
      // Valid JSON that a parser may refuse, inside unknown members.
      {"a number beyond double in an unknown member",
       R"([{"x":1e400,"performances":[{"name":"n","y":-1E+400}]}])",
       {Day{DateTime(), std::vector<DayPerformance>{Performance("n")}}}},
      {"a 30-digit integer in an unknown member",
       R"([{"x":123456789012345678901234567890,"y":-123456789012345678901234567890.5}])",
       {Day{}}},
      {"a lone surrogate in an unknown member",
       R"([{"x":"\ud800","y":{"\udc00":"\udbff x"}}])",
       {Day{}}},
      {"nesting deeper than 1024 levels in an unknown member",
       "[{\"x\":" + std::string(2000, '[') + "1" + std::string(2000, ']') +
           ",\"date\":\"2025-03-08T00:00:00Z\",\"y\":" + Nested(1500) + "}]",
       {Day{UTCMidnight(2025, 3, 8), std::nullopt}}},
      {"a lone surrogate in a text reads as U+FFFD",
       R"([{"performances":[{"name":"a\ud800b\udc00c\ud83d","place":"\ud83d\ude00",)"
       R"("numbers":[{"name":"\udbff\udbff\udfff"}]}]}])",
       {Day{DateTime(), std::vector<DayPerformance>{[] {
              DayPerformance p = Performance("a\uFFFDb\uFFFDc\uFFFD", {"\uFFFD\U0010FFFF"});
              p.Place = "\U0001F600";
              return p;
            }()}}}},
  };
}

}  // namespace stage_wall::store::test_files
