// The monitor: an HTTP service on port 7777 (IPv6 any address, IPv4 clients too) that serves
// the operator page, streams a snapshot of every node twice a second as server-sent events on
// "/stream", and answers node commands (see node_command.h). Every request runs on a thread
// of its own, so open streams never hold up other requests. What only reads the plant allows
// any origin (a dashboard of another origin may follow it); commands, which change the plant,
// and the page do not, and a command is taken only from the monitor's own page or a client
// that is no browser page, under a host name the monitor serves (see request_guard.h). It has
// no login: anyone who reaches the port with curl can change any plant signal.
//
// Threads: start() runs the whole service on the monitor thread until stop() is called from
// any other thread. start() also runs the snapshot thread and the request threads, and joins
// them all before it returns. Nodes are only touched under the plant mutex.
// Under load: a request's head and body must arrive within 5 s, a head holds at most 16 KB
// and 100 header lines (431 beyond), a body at most 16 KB (413), at most 256 connections are
// served at once and at most 32 from one client address (one beyond, or one no thread can be
// started for, gets 503 and is closed), a request for several ranges gets the whole body, and
// at most 4 streams are open from one client address and 64 in all, below the connection limit,
// so /healthz always finds a slot, and stopping shuts every open client socket, so that start() returns within about a second
// of stop() whatever the clients do. Each connection carries one request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zebsimulator/monitor/node_command.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zeb {

class NodeMap;
class EventQueue;

inline constexpr int kMonitorPort = 7777;

class Web {
 public:
  // Serves `objs` (guarded by `plant_mutex`; both must outlive the Web) on `host` and `port`
  // (0 picks a free one, for tests); `folder` holds "templates/index.html" and "static/".
  Web(NodeMap& objs, std::mutex& plant_mutex, int port, std::filesystem::path folder,
      std::string host = "::");
  ~Web();
  Web(const Web&) = delete;
  Web& operator=(const Web&) = delete;

  // Runs the service; returns once stop() has been noticed (within about a second) and every
  // stream and request has ended. Throws when the port cannot be bound. Call once.
  void start();
  // Asks start() to end. Only sets a flag; safe from any thread, before or during start().
  void stop();
  // Waits until start() has bound its port (true) or has failed to (false); any thread.
  bool wait_until_bound();

  // Answers GET `path` (for example "/metrics") with `route` unless a node is keyed by the
  // path's name: node commands always come first. Set before start().
  void add_route(std::string path, std::function<WebAnswer()> route);

  // The port being served, 0 until start() has bound it.
  int port() const { return bound_port_.load(); }
  // Open streams, and the events waiting in each stream's queue.
  size_t stream_count() const;
  std::vector<size_t> queue_sizes() const;
  // How long a write to a client may wait for room before the client is dropped (seconds).
  void set_write_timeout(int seconds) { write_timeout_sec_ = seconds; }
  // How long a client has to send a request's head and body (tests shorten it).
  void set_request_read_deadline(std::chrono::milliseconds d) { read_deadline_ = d; }
  // Connections served at once; one beyond is answered 503 and closed. Call before start().
  void set_max_connections(size_t n) { max_connections_ = n; }
  // Connections served at once from one client address; one beyond is answered 503 and
  // closed, and other clients are served as before. Call before start().
  void set_max_connections_per_client(size_t n) { max_connections_per_client_ = n; }
  // Host names served besides addresses, localhost and the machine's own names (a browser's
  // request under any other name is refused: a page rebinding its DNS name to this machine).
  void set_allowed_hosts(std::vector<std::string> hosts) { allowed_hosts_ = std::move(hosts); }
  // A token every command must carry (header X-Monitor-Token or the query "token"); the page
  // carries it. Empty: no token. Call before start().
  void set_command_token(std::string token) { token_ = std::move(token); }
  // Serves the added routes alone, 404 for everything else (no page, no stream, no node
  // commands): a listener for a remote scraper. Call before start().
  void set_routes_only(bool routes_only) { routes_only_ = routes_only; }
  static constexpr size_t kMaxStreamsPerClient = 4;
  static constexpr size_t kMaxStreams = 64;
  // How request threads are started (tests give one that fails). Call before start().
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  void set_thread_starter(ThreadStarter starter) { thread_starter_ = std::move(starter); }

  // The whole head and body of a request must arrive within this time of the connection.
  static constexpr std::chrono::seconds kRequestReadDeadline{5};
  static constexpr size_t kDefaultMaxConnections = 256;
  static constexpr size_t kDefaultMaxConnectionsPerClient = 32;
  // A request head beyond either is answered 431 and closed.
  static constexpr size_t kMaxHeadBytes = 16384;
  static constexpr size_t kMaxHeaderLines = 100;

 private:
  class RequestQueue;
  class MonitorServer;

  void snapshot_loop();
  void stop_snapshots();
  void handle(const httplib::Request& req, httplib::Response& res);
  void serve_stream(const httplib::Request& req, httplib::Response& res);
  // The page, carrying the command token when there is one.
  void serve_page(httplib::Response& res);
  // Whether a request for `path` may go on; answers it with the refusal when not.
  bool admit(const httplib::Request& req, const std::string& path, httplib::Response& res);
  void serve_static(std::string_view rel, const std::string& if_none_match,
                    httplib::Response& res);
  // Starts a thread for `fn`; false, with nothing started, when the connection cap is reached
  // or no thread could be started.
  bool spawn_request_thread(std::function<void()>& fn);
  // Waits until every request thread has finished, or `limit` has passed.
  void wait_for_requests(std::chrono::milliseconds limit);
  // The added route answering `path`, unless a node is keyed by its name.
  const std::function<WebAnswer()>* route_for(const std::string& path);
  void join_request_threads();

  NodeMap& objs_;
  std::mutex& plant_mutex_;
  const int port_;
  const std::filesystem::path folder_;
  const std::string host_;
  std::vector<std::pair<std::string, std::function<WebAnswer()>>> routes_;
  // Whether start() has bound its port: unknown until it tries.
  enum class BindState { kPending, kBound, kFailed };
  std::mutex bind_mutex_;
  std::condition_variable bind_cv_;
  BindState bind_state_ = BindState::kPending;  // guarded by bind_mutex_
  void set_bind_state(BindState state);
  int write_timeout_sec_ = 5;
  size_t max_connections_ = kDefaultMaxConnections;
  size_t max_connections_per_client_ = kDefaultMaxConnectionsPerClient;
  std::chrono::milliseconds read_deadline_ = kRequestReadDeadline;
  ThreadStarter thread_starter_;
  std::vector<std::string> allowed_hosts_;
  std::string token_;
  bool routes_only_ = false;

  std::atomic<bool> do_serve_{true};  // cleared by stop(); the serving loop ends on it
  std::atomic<int> bound_port_{0};
  std::unique_ptr<MonitorServer> server_;  // used by the monitor thread only

  // Snapshot thread.
  std::thread snapshot_thread_;
  std::mutex snapshot_mutex_;
  std::condition_variable snapshot_cv_;
  bool snapshot_run_ = false;  // guarded by snapshot_mutex_

  // Open streams.
  mutable std::mutex streams_mutex_;
  std::vector<std::shared_ptr<EventQueue>> streams_;  // guarded by streams_mutex_
  std::map<std::string, size_t> streams_by_client_;   // guarded by streams_mutex_
  bool streams_ended_ = false;  // guarded by streams_mutex_: a stream opened later ends at once

  // Request threads, each with a flag it sets when done; finished ones are joined as new
  // ones start, the rest when the service ends.
  struct RequestThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mutex_;
  std::list<RequestThread> threads_;  // guarded by threads_mutex_
};

}  // namespace zeb
