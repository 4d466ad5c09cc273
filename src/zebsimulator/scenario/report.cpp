#include "zebsimulator/scenario/report.h"

#include <cstdio>
#include <filesystem>
#include <pugixml.hpp>

namespace zeb {

namespace {

std::string junit_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// `text` as XML 1.0 can carry it: control characters other than tab and line breaks, and bytes
// that are not UTF-8, become '?' (a controller's output may hold anything).
std::string xml_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    if (len == 1 && c < 0x20 && c != '\t' && c != '\n' && c != '\r')
      out += '?';
    else
      out.append(text, i, len);
    i += len;
  }
  return out;
}

}  // namespace

bool write_junit(const std::string& path, const std::vector<ScenarioResult>& results,
                 std::string& error) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node suites = doc.append_child("testsuites");
  pugi::xml_node suite = suites.append_child("testsuite");
  int failures = 0;
  double total = 0;
  for (const ScenarioResult& r : results) {
    failures += r.passed ? 0 : 1;
    total += r.seconds;
  }
  suite.append_attribute("name") = "plant-test";
  suite.append_attribute("tests") = static_cast<int>(results.size());
  suite.append_attribute("failures") = failures;
  suite.append_attribute("errors") = 0;
  suite.append_attribute("time") = junit_seconds(total).c_str();
  for (const ScenarioResult& r : results) {
    pugi::xml_node tc = suite.append_child("testcase");
    tc.append_attribute("name") = xml_text(r.name).c_str();
    tc.append_attribute("classname") = std::filesystem::path(r.file).stem().string().c_str();
    tc.append_attribute("file") = r.file.c_str();
    if (r.line > 0) tc.append_attribute("line") = r.line;
    tc.append_attribute("time") = junit_seconds(r.seconds).c_str();
    if (!r.passed) {
      pugi::xml_node failure = tc.append_child("failure");
      failure.append_attribute("message") = xml_text(r.message).c_str();
      std::string where = r.file;
      if (r.line > 0) where += ":" + std::to_string(r.line);
      failure.text() = xml_text(where + ": " + r.message).c_str();
    }
    std::string out;
    for (const std::string& line : r.lines) out += line + "\n";
    if (!r.controller_output.empty()) out += "--- controller output ---\n" + r.controller_output;
    if (!out.empty()) tc.append_child("system-out").text() = xml_text(out).c_str();
  }
  if (!doc.save_file(path.c_str(), "  ")) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace zeb
