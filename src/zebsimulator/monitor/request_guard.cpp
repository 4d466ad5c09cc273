/*
 * Decides from a request's headers whether the monitor answers under the name asked for and
 * whether a command may change the plant. The two checks are separate: host_allowed compares the
 * bare name, without its port, with addresses, localhost names, the machine's names and the
 * caller's list, while command_refusal compares Origin and Referer with Host, port included. Both
 * sides are first brought to lower case and a common form. The only state kept between calls is
 * the list of machine names, built once.
 */
#include "zebsimulator/monitor/request_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace zeb {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The name of a Host header or URL authority without its port: "[::1]:7777" -> "::1",
// "plant:7777" -> "plant".
std::string host_name(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const size_t end = authority.find(']');
    // Without a closing bracket the whole rest is taken as the name.
    return lower(authority.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

bool is_address(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// "host:port" of an origin or a URL ("http://plant:7777/page" -> "plant:7777"), lower case,
// without the default port of its scheme; empty when it names none.
std::string authority_of(std::string_view url) {
  const size_t scheme_end = url.find("://");
  // Text without a scheme, such as "null", yields an empty authority.
  if (scheme_end == std::string_view::npos) return {};
  const std::string scheme = lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string authority = lower(rest);
  const std::string default_port = scheme == "https" ? ":443" : ":80";
  if (authority.size() > default_port.size() &&
      authority.compare(authority.size() - default_port.size(), default_port.size(),
                        default_port) == 0) {
    authority.resize(authority.size() - default_port.size());
  }
  return authority;
}

std::string host_authority(std::string_view host) {
  std::string authority = lower(host);
  if (authority.size() > 3 && authority.compare(authority.size() - 3, 3, ":80") == 0) {
    authority.resize(authority.size() - 3);
  }
  return authority;
}

// Compares in time that does not depend on where the texts first differ.
bool same_secret(std::string_view a, std::string_view b) {
  // Differing lengths set a bit at the start that the loop can only keep, so a mere prefix never
  // matches.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ (i < b.size() ? b[i] : 0);
  return diff == 0;
}

}  // namespace

const std::vector<std::string>& machine_names() {
  // Built on the first call and kept for the process's life, an empty result included; a later
  // change of host name is not seen.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    char name[HOST_NAME_MAX + 1] = "";
    if (::gethostname(name, sizeof name) != 0 || name[0] == '\0') return out;
    // gethostname may leave a truncated name without its terminator.
    name[HOST_NAME_MAX] = '\0';
    out.push_back(lower(name));
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
      if (found && found->ai_canonname && lower(found->ai_canonname) != out.front()) {
        out.push_back(lower(found->ai_canonname));
      }
      ::freeaddrinfo(found);
    }
    return out;
  }();
  return names;
}

bool host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
  if (host.empty()) return true;
  const std::string name = host_name(host);
  if (is_address(name) || name == "localhost") return true;
  // More than 10 characters means something must stand before ".localhost".
  if (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0) return true;
  for (const std::string& mine : machine_names())
    if (name == mine) return true;
  for (const std::string& a : allowed)
    if (name == lower(a)) return true;
  return false;
}

std::optional<std::string> command_refusal(const RequestOrigin& r, std::string_view token) {
  const std::string site = lower(r.sec_fetch_site);
  if (site == "cross-site" || site == "same-site") {
    return "a command from a page of another site changes nothing";
  }
  const std::string mine = host_authority(r.host);
  // "null" is refused by name because its authority is empty and would equal that of a missing
  // Host.
  if (!r.origin.empty() && (r.origin == "null" || authority_of(r.origin) != mine)) {
    return "a command from a page of another origin (" + r.origin + ") changes nothing";
  }
  if (!r.referer.empty() && authority_of(r.referer) != mine) {
    return "a command from a page of another origin changes nothing";
  }
  if (!token.empty() && !same_secret(r.token, token)) {
    return std::string("this monitor takes commands only with its token (header ") +
           kMonitorTokenHeader + ")";
  }
  return std::nullopt;
}

}  // namespace zeb
