#include "zebsimulator/monitor/web.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "zeblib/link/udp_socket.h"
#include "zeblib/value/text.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/monitor/class_answer.h"
#include "zebsimulator/monitor/event_queue.h"
#include "zebsimulator/monitor/node_command.h"
#include "zebsimulator/monitor/request_guard.h"

namespace zeb {
namespace {

namespace fs = std::filesystem;

constexpr size_t kStreamQueueSize = 10;
constexpr auto kSnapshotPeriod = std::chrono::milliseconds(500);

const char* content_type_of(const fs::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"}};
  std::string ext = file.extension().string();
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

bool read_file(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = std::move(s).str();
  return true;
}

// The one way an answer reaches the server: the server writes Content-Length from the body.
void answer(httplib::Response& res, const WebAnswer& a) {
  res.status = a.status;
  res.set_content(a.body, a.content_type);
  for (const auto& [name, value] : a.headers) res.set_header(name, value);
  if (!a.headers.empty()) {
    res.set_header("Access-Control-Expose-Headers", std::string(kOverrideErrorHeader) + ", " +
                                                        kOverrideWarningHeader + ", " +
                                                        kCommandWarningHeader);
  }
}

void not_found(httplib::Response& res) { answer(res, error_answer(404, "not found")); }

using WebClock = std::chrono::steady_clock;

// Waits until `sock` is ready for `events` or `deadline` has passed; true when ready (or in an
// error state, which the following read or write then reports).
bool wait_ready(int sock, short events, WebClock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WebClock::now());
    if (left.count() <= 0) return false;
    pollfd p{sock, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;
  }
}

std::string address_text(const sockaddr_storage& a, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  } else if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  }
  return text;
}

// One client connection as the server reads and writes it: reads end at the request's
// deadline (a client that trickles its head line by line cannot hold a thread for longer),
// each write waits at most the write timeout for room. Reads are buffered, as the server
// reads the head a byte at a time. The head (request line, header lines and the empty line
// that ends them) is held to Web::kMaxHeadBytes and Web::kMaxHeaderLines: beyond either,
// reads and writes fail, the server gives up on the request, and head_too_large() tells the
// caller to answer 431 itself.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int sock, WebClock::time_point read_deadline, int write_timeout_sec)
      : sock_(sock), read_deadline_(read_deadline), write_timeout_(write_timeout_sec) {}

  bool head_too_large() const { return head_too_large_; }

  bool is_readable() const override {
    return pos_ < end_ || wait_ready(sock_, POLLIN, read_deadline_);
  }
  bool is_writable() const override {
    return wait_ready(sock_, POLLOUT, WebClock::now() + write_timeout_);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (head_too_large_) return -1;
    if (pos_ == end_) {
      if (!wait_ready(sock_, POLLIN, read_deadline_)) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - pos_);
    if (in_head_ && !count_head(n)) return -1;
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (head_too_large_ || !is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      ip = address_text(a, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      ip = address_text(a, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Counts the head bytes among the next `n` to be handed out, shortening `n` to end at the
  // head's end when it lies among them; false once the head is beyond a cap.
  bool count_head(size_t& n) {
    for (size_t i = 0; i < n; ++i) {
      const char c = buf_[pos_ + i];
      if (++head_bytes_ > Web::kMaxHeadBytes) return head_too_large_ = true, false;
      if (c != '\n') {
        ++line_size_;
        line_ends_cr_ = c == '\r';
        continue;
      }
      const bool empty_line = line_size_ == 0 || (line_size_ == 1 && line_ends_cr_);
      line_size_ = 0;
      if (empty_line && head_lines_ > 0) {
        in_head_ = false;
        n = i + 1;
        return true;
      }
      // The request line and the header lines after it.
      if (++head_lines_ > Web::kMaxHeaderLines + 1) return head_too_large_ = true, false;
    }
    return true;
  }

  int sock_;
  WebClock::time_point read_deadline_;
  std::chrono::seconds write_timeout_;
  char buf_[4096];
  size_t pos_ = 0, end_ = 0;
  bool in_head_ = true;
  bool head_too_large_ = false;
  size_t head_bytes_ = 0, head_lines_ = 0, line_size_ = 0;
  bool line_ends_cr_ = false;
};

}  // namespace

// The server with connections of its own: every open client socket is known, so that stop can
// shut them all, and each request is read through a DeadlineStream. A connection handed over
// after refuse_next() gets 503 without a word read.
class Web::MonitorServer final : public httplib::Server {
 public:
  explicit MonitorServer(Web& web) : web_(web) {}

  // Accept thread: the next connection it processes itself is refused.
  void refuse_next() { refuse_next_ = true; }

  // Any thread: shuts every open client socket (their reads and writes fail at once) and every
  // one opened from now on.
  void shut_clients() {
    std::lock_guard lock(sockets_mutex_);
    shutting_ = true;
    for (int sock : sockets_) ::shutdown(sock, SHUT_RDWR);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    if (refuse_next_) {  // only ever true on the accept thread
      refuse_next_ = false;
      send_now(sock, kBusy);
    } else if (std::string client = client_of(sock); !admit(sock, client)) {
      send_now(sock,
               raw_http_answer(error_answer(503,
                                            "too many connections from this address at once "
                                            "(at most " +
                                                std::to_string(web_.max_connections_per_client_) +
                                                "): close some and try again"),
                               "Service Unavailable"));
    } else {
      DeadlineStream strm(sock, WebClock::now() + web_.read_deadline_, web_.write_timeout_sec_);
      bool closed = false;
      try {
        ok = process_request(strm, true, closed, [](httplib::Request& req) {
          // Several ranges of one body would let a short request ask for it many times over.
          if (req.ranges.size() > 1) req.ranges.clear();
        });
      } catch (const std::exception& e) {
        spdlog::debug("monitor: request ended: {}", e.what());
      }
      if (strm.head_too_large()) send_now(sock, kHeadTooLarge);
      std::lock_guard lock(sockets_mutex_);
      if (auto it = clients_.find(client); it != clients_.end() && --it->second == 0)
        clients_.erase(it);
    }
    // Forgotten and closed in one step, so that shut_clients never touches a reused number.
    std::lock_guard lock(sockets_mutex_);
    sockets_.erase(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // The client's address without its port ("" when it cannot be told).
  static std::string client_of(int sock) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int port = 0;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
    return address_text(a, port);
  }

  // Registers the connection unless its client already has its share open.
  bool admit(int sock, const std::string& client) {
    std::lock_guard lock(sockets_mutex_);
    size_t& open = clients_[client];
    if (open >= web_.max_connections_per_client_) {
      if (open == 0) clients_.erase(client);
      return false;
    }
    ++open;
    sockets_.insert(sock);
    if (shutting_) ::shutdown(sock, SHUT_RDWR);
    return true;
  }

  static void send_now(int sock, const std::string& bytes) {
    (void)::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  static inline const std::string kBusy =
      raw_http_answer(error_answer(503, "the monitor is busy"), "Service Unavailable");
  static inline const std::string kHeadTooLarge =
      raw_http_answer(error_answer(431, "the request head is too large: at most " +
                                            std::to_string(Web::kMaxHeadBytes) + " bytes and " +
                                            std::to_string(Web::kMaxHeaderLines) + " header lines"),
                      "Request Header Fields Too Large");

  Web& web_;
  // Per thread: the accept thread sets it before it processes a refused connection inline;
  // request threads never see it set.
  static inline thread_local bool refuse_next_ = false;
  std::mutex sockets_mutex_;
  std::set<int> sockets_;  // guarded by sockets_mutex_
  std::map<std::string, size_t> clients_;  // open connections per address; sockets_mutex_
  bool shutting_ = false;  // guarded by sockets_mutex_
};

// Hands each accepted connection a thread of its own and lets the serving loop see the stop
// flag: on_idle runs when no connection came for a quarter second, enqueue after each one.
// Runs on the monitor thread (inside the server's loop).
class Web::RequestQueue : public httplib::TaskQueue {
 public:
  explicit RequestQueue(Web& web) : web_(web) {}
  void enqueue(std::function<void()> fn) override {
    // A connection no thread takes is answered here on the accept thread, without reading.
    if (!web_.spawn_request_thread(fn)) {
      web_.server_->refuse_next();
      fn();
    }
    check_stop();
  }
  // The Web joins the request threads itself once the streams have ended.
  void shutdown() override {}
  void on_idle() override { check_stop(); }

 private:
  void check_stop() {
    if (!web_.do_serve_.load()) web_.server_->stop();
  }
  Web& web_;
};

Web::Web(NodeMap& objs, std::mutex& plant_mutex, int port, std::filesystem::path folder,
         std::string host)
    : objs_(objs),
      plant_mutex_(plant_mutex),
      port_(port),
      folder_(std::move(folder)),
      host_(std::move(host)) {
  add_route("/simulator/classes", [&answer = classes_answer()] { return answer; });
}

Web::~Web() {
  // start() joins everything before it returns; this covers a start() that threw.
  stop_snapshots();
  if (snapshot_thread_.joinable()) snapshot_thread_.join();
  join_request_threads();
}

void Web::stop_snapshots() {
  {
    std::lock_guard lock(snapshot_mutex_);
    snapshot_run_ = false;
  }
  snapshot_cv_.notify_all();
}

void Web::stop() { do_serve_.store(false); }

void Web::add_route(std::string path, std::function<WebAnswer()> route) {
  routes_.emplace_back(std::move(path), std::move(route));
}

bool Web::wait_until_bound() {
  std::unique_lock lock(bind_mutex_);
  bind_cv_.wait(lock, [this] { return bind_state_ != BindState::kPending; });
  return bind_state_ == BindState::kBound;
}

void Web::set_bind_state(BindState state) {
  {
    std::lock_guard lock(bind_mutex_);
    if (bind_state_ == BindState::kPending) bind_state_ = state;
  }
  bind_cv_.notify_all();
}

void Web::start() {
  // Whatever way start() ends, nobody keeps waiting for the bind.
  struct BindSettled {
    Web& web;
    ~BindSettled() { web.set_bind_state(BindState::kFailed); }
  } bind_settled{*this};
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  {
    std::lock_guard lock(snapshot_mutex_);
    snapshot_run_ = true;
  }
  snapshot_thread_ = std::thread([this] { snapshot_loop(); });
  // Whichever way start() ends, the clients are shut, the snapshot thread stops and every
  // thread is joined before it returns.
  struct Finish {
    Web& web;
    ~Finish() {
      spdlog::debug("server stopped");
      web.stop_snapshots();
      spdlog::debug("joining diff thread");
      if (web.snapshot_thread_.joinable()) web.snapshot_thread_.join();
      spdlog::debug("diff thread joined");
      // Streams have their end marker now and end cleanly within moments; whatever is still
      // open after that (a client trickling its head, one that never reads) is cut off.
      web.wait_for_requests(std::chrono::milliseconds(250));
      if (web.server_) web.server_->shut_clients();
      web.join_request_threads();
      web.server_.reset();
      spdlog::debug("web exit");
    }
  } finish{*this};

  server_ = std::make_unique<MonitorServer>(*this);
  httplib::Server& server = *server_;
  server.new_task_queue = [this] { return new RequestQueue(*this); };
  server.set_idle_interval(0, 250000);  // the stop flag is seen within a quarter second
  // An idle connection is kept well past the page's one-second polls: closed at the moment the
  // next poll is sent on it, that poll would come back empty. Stopping shuts every client, so
  // this does not delay a stop.
  server.set_keep_alive_timeout(5);
  server.set_payload_max_length(kMaxHeadBytes);  // nothing served takes a body
  server.set_write_timeout(write_timeout_sec_);
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
  server.set_socket_options([](socket_t sock) {
    int on = 1, off = 0;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // IPv4 clients too
  });
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        answer(res, error_answer(500, what));
      });

  int bound = port_ == 0 ? server.bind_to_any_port(host_)
                         : (server.bind_to_port(host_, port_) ? port_ : -1);
  if (bound <= 0) {
    throw SocketError("monitor: unable to listen on port " + std::to_string(port_));
  }
  bound_port_.store(bound);
  set_bind_state(BindState::kBound);
  spdlog::info("starting server");
  if (do_serve_.load()) server.listen_after_bind();
}

void Web::snapshot_loop() {
  spdlog::debug("starting diff thread loop");
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(snapshot_mutex_);
  while (snapshot_run_) {
    lock.unlock();
    // The event goes only to the open streams: with none, the plant is not read at all (a
    // simulator nobody watches takes neither the time nor the plant mutex for it).
    const bool watched = stream_count() > 0;
    std::string text;
    try {
      if (watched) text = snapshot_event(objs_, plant_mutex_);
    } catch (const std::exception&) {
      // A node that cannot describe itself costs this event; its own request shows the error.
    }
    if (!text.empty()) {
      auto event = std::make_shared<const std::string>(std::move(text));
      std::lock_guard streams_lock(streams_mutex_);
      for (const auto& q : streams_) q->offer(event);  // a full queue loses this event
    }
    auto now = std::chrono::steady_clock::now();
    next += kSnapshotPeriod;
    if (next < now) next = now + kSnapshotPeriod;
    lock.lock();
    snapshot_cv_.wait_until(lock, next, [this] { return !snapshot_run_; });
  }
  lock.unlock();
  spdlog::debug("sending None to all queues");
  {
    std::lock_guard streams_lock(streams_mutex_);
    streams_ended_ = true;
    for (const auto& q : streams_) q->finish();
  }
  spdlog::debug("stopped diff thread loop");
}

void Web::handle(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "OPTIONS") {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET");
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    answer(res, error_answer(405, "only GET is served"));
    return;
  }
  std::string_view raw = req.target;
  raw = raw.substr(0, raw.find('?'));
  std::optional<std::string> path = percent_decode(raw);
  if (!path) {
    answer(res, error_answer(400, "malformed percent-encoding"));
    return;
  }
  if (!is_utf8(*path)) {
    answer(res, error_answer(400, "the path is not UTF-8"));
    return;
  }
  if (routes_only_) {
    if (const std::function<WebAnswer()>* route = route_for(*path)) return answer(res, (*route)());
    return not_found(res);
  }
  if (!admit(req, *path, res)) return;
  if (*path == "/") {
    serve_page(res);
  } else if (*path == "/favicon.ico") {
    res.set_content("", "image/x-icon");
  } else if (*path == "/stream") {
    serve_stream(req, res);
  } else if (path->rfind("/static/", 0) == 0) {
    serve_static(std::string_view(*path).substr(8), req.get_header_value("If-None-Match"), res);
  } else if (const std::function<WebAnswer()>* route = route_for(*path)) {
    answer(res, (*route)());
  } else {
    answer(res, node_command(objs_, plant_mutex_, *path));
  }
}

bool Web::admit(const httplib::Request& req, const std::string& path, httplib::Response& res) {
  const std::string host = req.get_header_value("Host");
  if (!host_allowed(host, allowed_hosts_)) {
    // A browser's page under a name that is not this monitor's: a DNS name rebound to it.
    res.headers.erase("Access-Control-Allow-Origin");
    answer(res, error_answer(403, "the monitor does not serve the host name '" +
                                      escape_control(host.substr(0, 256)) +
                                      "' (--monitor-allow-host adds one)"));
    return false;
  }
  // The page and the commands are for the monitor's own origin alone.
  if (path != "/" && !changes_plant(path)) return true;
  res.headers.erase("Access-Control-Allow-Origin");
  if (path == "/") return true;
  RequestOrigin origin{host, req.get_header_value("Sec-Fetch-Site"),
                       req.get_header_value("Origin"), req.get_header_value("Referer"),
                       req.has_header(kMonitorTokenHeader) ? req.get_header_value(kMonitorTokenHeader)
                                                           : req.get_param_value("token")};
  if (std::optional<std::string> refused = command_refusal(origin, token_)) {
    spdlog::warn("monitor: a command from another site, or without the monitor's token, "
                 "changed nothing");
    answer(res, error_answer(403, *refused));
    return false;
  }
  return true;
}

void Web::serve_page(httplib::Response& res) {
  std::string page;
  if (!read_file(folder_ / "templates" / "index.html", page)) return not_found(res);
  if (!token_.empty()) {
    // The page sends every command with the token it was served with.
    const size_t head = page.find("<head>");
    const size_t at = head == std::string::npos ? 0 : head + 6;
    page.insert(at, "<meta name=\"monitor-token\" content=\"" + token_ + "\">");
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(page, "text/html; charset=utf-8");
}

const std::function<WebAnswer()>* Web::route_for(const std::string& path) {
  for (const auto& [route_path, route] : routes_) {
    if (path != route_path) continue;
    // A node keyed like the route keeps its commands.
    std::lock_guard lock(plant_mutex_);
    return objs_.find(path.substr(1)) ? nullptr : &route;
  }
  return nullptr;
}

void Web::serve_stream(const httplib::Request& req, httplib::Response& res) {
  auto queue = std::make_shared<EventQueue>(kStreamQueueSize);
  const std::string client = req.remote_addr;
  {
    std::lock_guard lock(streams_mutex_);
    // Streams stay below the connection limit, and one address cannot take them all: a
    // health probe and the other clients always find a slot.
    if (streams_.size() >= kMaxStreams || streams_by_client_[client] >= kMaxStreamsPerClient) {
      if (streams_by_client_[client] == 0) streams_by_client_.erase(client);
      answer(res, error_answer(503, streams_.size() >= kMaxStreams
                                        ? "the monitor serves " + std::to_string(kMaxStreams) +
                                              " streams at most"
                                        : "at most " + std::to_string(kMaxStreamsPerClient) +
                                              " streams from one address"));
      return;
    }
    if (streams_ended_) queue->finish();
    streams_.push_back(queue);
    ++streams_by_client_[client];
    spdlog::debug("added stream (currently: {})", streams_.size());
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [queue](size_t, httplib::DataSink& sink) {
        EventQueue::Event event = queue->take();
        if (!event) {
          sink.done();
          return true;
        }
        if (!sink.write(event->data(), event->size())) {
          spdlog::info("silencing broken pipe error");
          return false;
        }
        return true;
      },
      [this, queue, client](bool) {
        std::lock_guard lock(streams_mutex_);
        std::erase(streams_, queue);
        if (--streams_by_client_[client] == 0) streams_by_client_.erase(client);
        spdlog::debug("removed stream (currently {})", streams_.size());
      });
}

// Only regular files inside the static folder: every segment must be a plain name (no "..",
// ".", empty segment or backslash), and the resolved file must still lie inside the folder.
// Each answer carries an ETag from the file's size and time, with "no-cache": the browser asks
// again every time and gets a bodiless 304 while its copy is the build's current one.
void Web::serve_static(std::string_view rel, const std::string& if_none_match,
                       httplib::Response& res) {
  fs::path root = folder_ / "static";
  fs::path file = root;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view seg = rel.substr(start, slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != seg.npos ||
        seg.find('\0') != seg.npos)
      return not_found(res);
    file /= std::string(seg);
    if (slash == rel.npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return not_found(res);
  fs::path real_file = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(real_file, ec)) return not_found(res);
  auto [r, f] =
      std::mismatch(real_root.begin(), real_root.end(), real_file.begin(), real_file.end());
  if (r != real_root.end()) return not_found(res);
  const auto size = fs::file_size(real_file, ec);
  const auto time = fs::last_write_time(real_file, ec).time_since_epoch().count();
  const std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(time) + "\"";
  res.set_header("Cache-Control", "no-cache");
  res.set_header("ETag", etag);
  if (!ec && if_none_match == etag) {
    res.status = 304;
    return;
  }
  std::string body;
  if (!read_file(real_file, body)) return not_found(res);
  res.set_content(body, content_type_of(real_file));
}

size_t Web::stream_count() const {
  std::lock_guard lock(streams_mutex_);
  return streams_.size();
}

std::vector<size_t> Web::queue_sizes() const {
  std::lock_guard lock(streams_mutex_);
  std::vector<size_t> sizes;
  for (const auto& q : streams_) sizes.push_back(q->size());
  return sizes;
}

bool Web::spawn_request_thread(std::function<void()>& fn) {
  std::lock_guard lock(threads_mutex_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  if (threads_.size() >= max_connections_) {
    spdlog::warn("monitor: {} connections open, refusing another", threads_.size());
    return false;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = [fn, done] {
    try {
      fn();
    } catch (const std::exception&) {
      spdlog::info("silencing broken pipe error");
    }
    done->store(true);
  };
  try {
    std::thread t = thread_starter_ ? thread_starter_(body) : std::thread(body);
    threads_.push_back({std::move(t), done});
  } catch (const std::exception& e) {
    // Out of threads (a pids limit, memory): this connection is refused, the service goes on.
    spdlog::error("monitor: cannot start a request thread: {}", e.what());
    return false;
  }
  return true;
}

void Web::wait_for_requests(std::chrono::milliseconds limit) {
  auto until = WebClock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(threads_mutex_);
      if (std::all_of(threads_.begin(), threads_.end(),
                      [](const RequestThread& t) { return t.done->load(); }))
        return;
    }
    if (WebClock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Web::join_request_threads() {
  std::list<RequestThread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.join();
}

}  // namespace zeb
