// What keeps a page of another site, opened in a browser on the plant machine, from steering
// the plant through the monitor: commands (anything that changes the plant) are taken only
// from the monitor's own page or from clients that are no browser page at all, and only under
// a name the monitor serves (a page that rebinds its own DNS name to this machine is refused).
// Browsers send Sec-Fetch-Site only to localhost and HTTPS; for a monitor reached over plain
// HTTP on a network a token closes the rest: commands then carry it. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

// The header (or the query parameter "token") a command carries when the monitor asks for a
// token.
inline constexpr const char* kMonitorTokenHeader = "X-Monitor-Token";

// The parts of a request the guard reads; empty when the request does not carry them.
struct RequestOrigin {
  std::string host;            // Host
  std::string sec_fetch_site;  // Sec-Fetch-Site
  std::string origin;          // Origin
  std::string referer;         // Referer
  std::string token;           // X-Monitor-Token, or the query parameter "token"
};

// Whether a Host header names this monitor: no Host at all (a client that is no browser), an
// IP address (a page cannot rebind an address to another site), "localhost" and names under it,
// this machine's own names, or one of `allowed` (compared without case; a port is ignored).
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed);

// Why a command must change nothing, or nothing when it may: a request a browser marks as
// coming from another site ("cross-site" or "same-site"), an Origin or Referer naming another
// origin than the Host asked for, or a missing or wrong token when `token` is not empty.
std::optional<std::string> command_refusal(const RequestOrigin& request, std::string_view token);

// This machine's own names: its host name and, where the resolver knows it, its full name.
const std::vector<std::string>& machine_names();

}  // namespace zeb
