// Reading an HTTP/1.1 request: a Beast parser that keeps the start line and the header fields in
// one buffer of its own and streams the body to a sink, and the split of an absolute-form target.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace stage_wall::http {

namespace beast = boost::beast;
namespace beast_http = beast::http;

// A request parser that keeps the start line and the header fields in one buffer of its own and
// hands body pieces to a sink as they arrive, keeping none of them. Beast's own message type
// cannot hold a field name or value of 64 KiB or more (it throws); here a field is bounded only
// by the header limit, and nothing throws but a failed allocation.
class RequestParser final : public beast_http::basic_parser<true> {
 public:
  struct Field {
    beast_http::field name;
    std::size_t name_at, name_size, value_at, value_size;
  };

  // Valid once the header is parsed, for as long as the parser lives.
  beast_http::verb method() const { return method_; }
  std::string_view method_string() const { return Text(method_at_, method_size_); }
  std::string_view target() const { return Text(target_at_, target_size_); }
  int version() const { return version_; }
  const std::vector<Field>& fields() const { return fields_; }
  std::string_view name(const Field& f) const { return Text(f.name_at, f.name_size); }
  std::string_view value(const Field& f) const { return Text(f.value_at, f.value_size); }
  // The first value of `name`, or empty.
  std::string_view operator[](beast_http::field name) const {
    for (const Field& f : fields_) {
      if (f.name == name) return value(f);
    }
    return {};
  }

  // Where body pieces go while a body is read; null drops them.
  void set_sink(const std::function<void(std::string_view)>* sink) { sink_ = sink; }

 private:
  std::string_view Text(std::size_t at, std::size_t size) const {
    return std::string_view(text_).substr(at, size);
  }
  std::size_t Keep(beast::string_view s) {
    std::size_t at = text_.size();
    text_.append(s.data(), s.size());
    return at;
  }
  void Put(beast::string_view piece) {
    if (sink_ && *sink_) (*sink_)(std::string_view(piece.data(), piece.size()));
  }

  void on_request_impl(beast_http::verb method, beast::string_view method_str,
                       beast::string_view target, int version, beast::error_code& ec) override {
    ec = {};
    method_ = method;
    method_at_ = Keep(method_str);
    method_size_ = method_str.size();
    target_at_ = Keep(target);
    target_size_ = target.size();
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }
  void on_field_impl(beast_http::field name, beast::string_view name_string,
                     beast::string_view value, beast::error_code& ec) override {
    ec = {};
    // Fields of a chunked body's trailer section are read and dropped.
    if (header_done_) return;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    Field f{name, Keep(name_string), name_string.size(), 0, value.size()};
    f.value_at = Keep(value);
    fields_.push_back(f);
  }
  void on_header_impl(beast::error_code& ec) override {
    ec = {};
    header_done_ = true;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    ec = {};
    Put(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    ec = {};
    Put(body);
    return body.size();
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  std::string text_;
  std::vector<Field> fields_;
  beast_http::verb method_ = beast_http::verb::unknown;
  std::size_t method_at_ = 0, method_size_ = 0, target_at_ = 0, target_size_ = 0;
  int version_ = 11;
  bool header_done_ = false;
  const std::function<void(std::string_view)>* sink_ = nullptr;
};

// "http://host:port/path?q" (absolute form) -> host "host:port", target "/path?q".
bool SplitAbsoluteTarget(std::string_view target, std::string_view& host, std::string_view& rest);

}  // namespace stage_wall::http
