/*
 * Checks how a request is mapped to a service method, from the schema's annotations to the final
 * decision. The tests follow the data: rules become routes, a target becomes a decoded path, a
 * path becomes segments, and routes plus a request give a Dispatch. Routes come from two sources:
 * the compiled-in stageWall service, and small services built at run time for rules which that
 * service does not use.
 */
#include "internal/gateway/runtime/routes.h"

#include "gmock/gmock.h"
#include "google/api/annotations.pb.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "proto/main.pb.h"

namespace stage_wall::gateway::runtime {
namespace {

using ::testing::ElementsAre;

const google::protobuf::ServiceDescriptor* StageWall() {
  // The lookup takes the service's short name, while full_name() in the first test includes the
  // package.
  return gulls::stage_wall::PingReq::descriptor()->file()->FindServiceByName("stageWall");
}

// value() does not return on an error status, so no test goes on without routes.
std::vector<Route> StageWallRoutes() { return RoutesFor(*StageWall()).value(); }

TEST(RoutesForTest, ReadsTheSchemaAnnotations) {
  const std::vector<Route> routes = StageWallRoutes();
  // ASSERT rather than EXPECT, because the lines below index both elements.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].http_method, "GET");
  EXPECT_THAT(routes[0].segments, ElementsAre("ping"));
  EXPECT_EQ(routes[0].method->full_name(), "gulls.stage_wall.stageWall.Ping");
  EXPECT_EQ(routes[1].http_method, "GET");
  EXPECT_THAT(routes[1].segments, ElementsAre("schedule"));
  EXPECT_EQ(routes[1].method->full_name(), "gulls.stage_wall.stageWall.GetDays");
}

// Builds a one-method service whose rule is given in text form, in a pool of its own.
class RuleTest : public ::testing::Test {
 protected:
  // Each call builds a new file whose package carries the counter, since a pool refuses a second
  // file or symbol of the same name. The first call gives package rule_test1 with the message type
  // ".rule_test1.M"; the leading dot marks the name as fully qualified. The returned Route points
  // at a descriptor owned by pool_, so it is valid only while the fixture lives.
  absl::StatusOr<Route> RouteOf(const std::string& rule_text, bool streaming = false) {
    google::protobuf::FileDescriptorProto file;
    const std::string package = "rule_test" + std::to_string(++files_);
    file.set_name(package + ".proto");
    file.set_package(package);
    file.set_syntax("proto3");
    file.add_message_type()->set_name("M");
    auto* method = file.add_service()->add_method();
    file.mutable_service(0)->set_name("S");
    method->set_name("X");
    method->set_input_type("." + package + ".M");
    method->set_output_type("." + package + ".M");
    method->set_client_streaming(streaming);
    google::api::HttpRule rule;
    // Empty text parses too and leaves a rule with no pattern; the option is then present but
    // names no path.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(rule_text, &rule));
    *method->mutable_options()->MutableExtension(google::api::http) = rule;
    const auto* fd = pool_.BuildFile(file);
    EXPECT_NE(fd, nullptr);
    return RouteFor(fd->service(0)->method(0));
  }

  int files_ = 0;
  // The generated pool is the underlay: names not found here are looked up there.
  google::protobuf::DescriptorPool pool_{google::protobuf::DescriptorPool::generated_pool()};
};

TEST_F(RuleTest, AcceptsLiteralPathsOfEveryKind) {
  struct Case {
    const char* rule;
    const char* method;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {R"(get: "/ping")", "GET", {"ping"}},
      {R"(post: "/a/b")", "POST", {"a", "b"}},
      {R"(put: "/a")", "PUT", {"a"}},
      {R"(delete: "/a")", "DELETE", {"a"}},
      {R"(patch: "/a")", "PATCH", {"a"}},
      {R"(custom { kind: "HEAD" path: "/a" })", "HEAD", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    absl::StatusOr<Route> r = RouteOf(c.rule);
    // Stops before r-> is used on an error.
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->http_method, c.method);
    EXPECT_EQ(r->segments, c.segments);
  }
}

TEST_F(RuleTest, RejectsWhatIsNotALiteralPath) {
  // The rows fail for different reasons: "/" and "/ping/" contain an empty segment, the custom
  // rule has a path but no kind, and the last row sets no pattern at all.
  const char* rules[] = {
      R"(get: "/days/{id}")",
      R"(get: "/days/*")",
      R"(get: "/days/**")",
      R"(get: "/ping:check")",
      R"(get: "/")",
      R"(get: "ping")",
      R"(get: "//ping")",
      R"(get: "/ping/")",
      R"(get: "/ping" body: "*")",
      R"(get: "/ping" response_body: "x")",
      R"(get: "/a" additional_bindings { get: "/b" })",
      R"(custom { path: "/a" })",
      "",
  };
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    EXPECT_EQ(RouteOf(rule).status().code(), absl::StatusCode::kInvalidArgument);
  }
  // The same rule is accepted above without streaming, so the flag alone causes this error.
  EXPECT_EQ(RouteOf(R"(get: "/ping")", /*streaming=*/true).status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(DecodePathTest, Table) {
  struct Case {
    const char* target;
    const char* path;
  };
  // In "/p%69ng" the escape 69 is the letter i. Escaped slashes, with hex digits of either case,
  // become plain ones, which SplitPath then treats as separators. An absolute target without a
  // path gives "", which DispatchRequest answers with "Bad Request".
  const Case cases[] = {
      {"/ping", "/ping"},
      {"/schedule?x=1", "/schedule"},
      {"/p%69ng", "/ping"},
      {"/P%2fx%2F", "/P/x/"},
      {"/a+b", "/a+b"},
      {"/%D0%A2?%zz", "/\xd0\xa2"},  // the query is not decoded
      {"*", "*"},
      {"http://example.com:8090/ping?x", "/ping"},
      {"HTTP://example.com", ""},
      {"ping", "ping"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    absl::StatusOr<std::string> p = DecodePath(c.target);
    ASSERT_TRUE(p.ok()) << p.status();
    EXPECT_EQ(*p, c.path);
  }
  // Two rows end before the second hex digit, the other two have a character that is not one.
  for (const char* bad : {"/%zz", "/%4", "/%", "/a%g0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DecodePath(bad).status().code(), absl::StatusCode::kInvalidArgument);
  }
}

TEST(SplitPathTest, KeepsEverySegment) {
  EXPECT_THAT(SplitPath("/ping"), ElementsAre("ping"));
  EXPECT_THAT(SplitPath("/ping/"), ElementsAre("ping", ""));
  EXPECT_THAT(SplitPath("//ping"), ElementsAre("", "ping"));
  EXPECT_THAT(SplitPath("/"), ElementsAre(""));
  EXPECT_THAT(SplitPath("/./../x"), ElementsAre(".", "..", "x"));
}

TEST(DispatchRequestTest, Table) {
  const std::vector<Route> routes = StageWallRoutes();
  // Expected routes are compared by address, so the vector must stay unchanged while these
  // pointers are in use.
  const Route* ping = &routes[0];
  const Route* schedule = &routes[1];
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  enum Want { kPing, kSchedule, k400, k404, k501 };
  struct Case {
    const char* name;
    DispatchInput in;
    Want want;
    bool parse_form;
  };
  // The rows also fix the order of the checks. A path without a leading slash fails before any
  // form handling, so parse_form stays false even with an override. With an override on a form
  // POST, parse_form is true even if no route is found; without one, an unknown path leaves it
  // false. An override of "post" becomes POST, matches no route, and the form fallback still picks
  // the GET route.
  const Case cases[] = {
      {"ping", {"GET", "/ping", "", ""}, kPing, false},
      {"schedule", {"GET", "/schedule", "", ""}, kSchedule, false},
      {"trailing slash", {"GET", "/ping/", "", ""}, k404, false},
      {"double slash", {"GET", "//ping", "", ""}, k404, false},
      {"case matters", {"GET", "/Ping", "", ""}, k404, false},
      {"verb suffix", {"GET", "/ping:check", "", ""}, k404, false},
      {"root", {"GET", "/", "", ""}, k404, false},
      {"deeper path", {"GET", "/schedule/2025", "", ""}, k404, false},
      {"no leading slash", {"GET", "*", "", ""}, k400, false},
      {"empty path", {"GET", "", "", ""}, k400, false},
      {"HEAD", {"HEAD", "/ping", "", ""}, k501, false},
      {"OPTIONS", {"OPTIONS", "/schedule", "", ""}, k501, false},
      {"PUT", {"PUT", "/ping", "", ""}, k501, false},
      {"DELETE", {"DELETE", "/ping", "", ""}, k501, false},
      {"PATCH", {"PATCH", "/ping", "", ""}, k501, false},
      {"lower-case get", {"get", "/ping", "", ""}, k501, false},
      {"POST with JSON", {"POST", "/ping", "application/json", ""}, k501, false},
      {"POST form", {"POST", "/ping", kForm, ""}, kPing, true},
      {"POST form with parameters",
       {"POST", "/ping", "application/x-www-form-urlencoded; charset=utf-8", ""},
       k501,
       false},
      {"POST form, unknown path", {"POST", "/nope", kForm, ""}, k404, false},
      {"override get", {"POST", "/schedule", kForm, "get"}, kSchedule, true},
      {"override DELETE", {"POST", "/schedule", kForm, "DELETE"}, k501, true},
      {"override POST falls back", {"POST", "/schedule", kForm, "post"}, kSchedule, true},
      {"override, unknown path", {"POST", "/nope", kForm, "GET"}, k404, true},
      {"override without form", {"POST", "/schedule", "text/plain", "GET"}, k501, false},
      {"override on GET ignored", {"GET", "/schedule", kForm, "DELETE"}, kSchedule, false},
      {"override with bad path", {"POST", "x", kForm, "GET"}, k400, false},
      {"PUT form", {"PUT", "/ping", kForm, ""}, k501, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dispatch d = DispatchRequest(routes, c.in);
    EXPECT_EQ(d.parse_form, c.parse_form);
    switch (c.want) {
      case kPing:
      case kSchedule:
        EXPECT_EQ(d.route, c.want == kPing ? ping : schedule);
        EXPECT_TRUE(d.status.ok());
        break;
      case k400:
        EXPECT_EQ(d.route, nullptr);
        // Status equality covers the message as well as the code, so the texts are fixed here too.
        EXPECT_EQ(d.status, absl::InvalidArgumentError("Bad Request"));
        break;
      case k404:
        EXPECT_EQ(d.route, nullptr);
        EXPECT_EQ(d.status, absl::NotFoundError("Not Found"));
        break;
      case k501:
        EXPECT_EQ(d.route, nullptr);
        EXPECT_EQ(d.status, absl::UnimplementedError("Method Not Allowed"));
        break;
    }
  }
}

}  // namespace
}  // namespace stage_wall::gateway::runtime
