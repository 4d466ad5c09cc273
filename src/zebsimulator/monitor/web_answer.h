// The monitor's answers as its routes build them: a status, a body, the body's content type and
// any further headers. Every JSON answer and every error answer is made here, so that they all
// read alike (an error is {"error": "<what is wrong and what would fix it>"}), bytes that are not
// UTF-8 never break them (they become U+FFFD), reals JSON cannot express are null, and the
// length a client is told is always that of the body: the server writes it from the body, and
// raw_http_answer, for the few answers written straight to a socket, does the same.
// Plain values and functions: any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeb {

// An HTTP answer: status, body, content type and any further headers.
struct WebAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// `j` written compactly (member order kept, bytes that are not UTF-8 replaced) as the body.
WebAnswer json_answer(const nlohmann::ordered_json& j, int status = 200);
// JSON text already written (append_json's form) as the body.
WebAnswer json_text_answer(std::string text, int status = 200);
// {"error": message}.
WebAnswer error_answer(int status, std::string_view message);

// The whole HTTP/1.1 response for `a`, closing the connection: status line with `reason`,
// Content-Type, Access-Control-Allow-Origin, Connection, Content-Length of the body, the
// further headers, then the body.
std::string raw_http_answer(const WebAnswer& a, std::string_view reason);

}  // namespace zeb
