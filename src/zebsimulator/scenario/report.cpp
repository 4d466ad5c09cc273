/*
 * Turns scenario results into text for CI and for the console. write_junit builds the whole XML
 * tree in memory, passing the free text of each result through xml_text, then serialises it and
 * hands the bytes to replace_file in one piece. printable_text is the terminal counterpart, which
 * escapes control bytes visibly instead of replacing them. No state is shared, so the functions
 * can be called in any order.
 */
#include "zebsimulator/scenario/report.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <pugixml.hpp>
#include <sstream>

#include "zeblib/record/whole_file.h"

namespace zeb {

namespace {

// Fixed notation with three decimals, so 12.3456 gives "12.346" and a long run never turns into
// exponent form.
std::string junit_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

}  // namespace

// Walks the bytes one sequence at a time: the lead byte gives the length and the top bits, each
// continuation byte adds six more. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9, and is copied as it
// stands. Markup characters such as '<' pass through, since pugixml escapes them when saving.
std::string xml_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    // Leads C0 and C1 are left out because they could only encode values below 0x80, which is
    // overlong. They keep len at 0, as does a stray continuation byte.
    if (c < 0x80)
      len = 1, cp = c;
    else if (c >= 0xC2 && c <= 0xDF)
      len = 2, cp = c & 0x1Fu;
    else if ((c >> 4) == 0xE)
      len = 3, cp = c & 0x0Fu;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, cp = c & 0x07u;
    // The length check comes first, so a sequence cut off by the end of the text is rejected
    // before the loop could read past it.
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and what lies beyond U+10FFFF are not characters.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    const bool allowed =
        ok && (cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
               (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000);
    if (!allowed) {
      out += '?';
      // A well-formed but forbidden character is skipped whole and gives one '?', while a
      // malformed sequence advances by one byte so that decoding can resume at the very next one.
      // U+FFFE gives one '?', the surrogate ED A0 80 gives three.
      i += ok ? len : 1;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  return out;
}

std::string printable_text(const std::string& text) {
  std::string out;
  // The loop variable must be unsigned: with a signed char, UTF-8 bytes from 0x80 up would compare
  // as less than 0x20 and be escaped. ESC becomes the four characters \x1b.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string teardown_line(double seconds) {
  return "teardown after the verdict: " + junit_seconds(seconds) +
         " s (controller stopped, plant closed)";
}

bool write_junit(const std::string& path, const std::vector<ScenarioResult>& results,
                 double wall_seconds, std::string& error) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node suites = doc.append_child("testsuites");
  pugi::xml_node suite = suites.append_child("testsuite");
  int failures = 0;
  int skipped = 0;
  for (const ScenarioResult& r : results) {
    skipped += r.skipped ? 1 : 0;
    // Skipped wins over failed here and in the testcase below, so a scenario that did not run,
    // whose passed flag is false by default, is not counted as a failure.
    failures += r.passed || r.skipped ? 0 : 1;
  }
  suite.append_attribute("name") = "plant-test";
  suite.append_attribute("tests") = static_cast<int>(results.size());
  suite.append_attribute("failures") = failures;
  suite.append_attribute("errors") = 0;
  suite.append_attribute("skipped") = skipped;
  suite.append_attribute("time") = junit_seconds(wall_seconds).c_str();
  for (const ScenarioResult& r : results) {
    pugi::xml_node tc = suite.append_child("testcase");
    // pugixml copies the strings it is given, so the temporaries behind c_str() need only live
    // until the end of the statement.
    tc.append_attribute("name") = xml_text(r.name).c_str();
    tc.append_attribute("classname") =
        xml_text(std::filesystem::path(r.file).stem().string()).c_str();
    tc.append_attribute("file") = xml_text(r.file).c_str();
    if (r.line > 0) tc.append_attribute("line") = r.line;
    tc.append_attribute("time") = junit_seconds(r.seconds).c_str();
    if (r.skipped) {
      tc.append_child("skipped").append_attribute("message") = xml_text(r.message).c_str();
    } else if (!r.passed) {
      pugi::xml_node failure = tc.append_child("failure");
      failure.append_attribute("message") = xml_text(r.message).c_str();
      std::string where = r.file;
      if (r.line > 0) where += ":" + std::to_string(r.line);
      failure.text() = xml_text(where + ": " + r.message).c_str();
    }
    std::string out;
    for (const std::string& line : r.lines) out += line + "\n";
    if (r.teardown_seconds > 0) out += teardown_line(r.teardown_seconds) + "\n";
    // The controller's text goes last because no line break is added after it; anything appended
    // later could run on from its final line.
    if (!r.controller_output.empty()) out += "--- controller output ---\n" + r.controller_output;
    if (!out.empty()) tc.append_child("system-out").text() = xml_text(out).c_str();
    std::string warnings;
    for (const std::string& w : r.warnings) warnings += "warning: " + w + "\n";
    if (!warnings.empty()) tc.append_child("system-err").text() = xml_text(warnings).c_str();
  }
  std::ostringstream bytes;
  doc.save(bytes, "  ");
  try {
    replace_file(path, bytes.str());
  } catch (const std::exception& e) {
    error = "cannot write " + path + ": " + e.what();
    return false;
  }
  return true;
}

}  // namespace zeb
