/*
 * Builds the monitor's answers, and the full HTTP/1.1 text of one; error_answer goes through
 * json_answer, so its message gets the same escaping.
 */
#include "zebsimulator/monitor/web_answer.h"

namespace zeb {

WebAnswer json_answer(const nlohmann::ordered_json& j, int status) {
  // The replace handler is needed because the default one throws on bytes that are not UTF-8.
  return {status, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

WebAnswer json_text_answer(std::string text, int status) { return {status, std::move(text)}; }

WebAnswer error_answer(int status, std::string_view message) {
  return json_answer(nlohmann::ordered_json{{"error", std::string(message)}}, status);
}

std::string raw_http_answer(const WebAnswer& a, std::string_view reason) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + a.content_type + "\r\n";
  out += "Access-Control-Allow-Origin: *\r\nConnection: close\r\n";
  // size() counts bytes, as Content-Length must: "é" in UTF-8 counts 2.
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += a.body;
  return out;
}

}  // namespace zeb
