/*
 * A loopback HTTP/1.1 server for tests. The constructor binds and listens, then starts an acceptor
 * thread that polls the listener every 50 ms. Each accepted connection gets its own serving
 * thread, stored in a map under its connection number. A serving thread cuts requests at the blank
 * line, reads Content-Length bytes of body, records the request and sends the handler's reply.
 * Mutex m_ guards the stop flag, the records, the open descriptors, the thread map and the list of
 * finished ids, and the acceptor joins finished threads on its next pass.
 */
#pragma once
// A small HTTP/1.1 server on loopback for the unit tests: each request is
// recorded and answered by a handler, on a thread per connection, until the
// server goes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"

namespace vesk::test {

struct Received {
  std::string head;  // request line and header fields
  std::string body;
  // Matches only a whole line with CRLF on both sides, so it checks header lines and never the
  // request line. For example, a head of "GET / HTTP/1.1\r\nHost: x\r\n" gives true for has("Host:
  // x").
  bool has(std::string_view line) const { return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos; }
  bool hasField(std::string_view name) const {
    // The name must be followed directly by a colon, and the match is case-sensitive.
    return head.find("\r\n" + std::string(name) + ":") != std::string::npos;
  }
};

struct Reply {
  std::string bytes;
  bool closeAfter = false;
  bool stallAfter = false;  // keep the connection open and silent after the bytes
};

// The reason phrase is always "X". Content-Length is added from the body unless a field already
// starts with "Content-Length:". For example, answer(204) gives "HTTP/1.1 204 X\r\nContent-Length:
// 0\r\n\r\n".
inline std::string answer(int status, const std::vector<std::string>& fields = {}, const std::string& body = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  bool hasLength = false;
  for (const auto& f : fields) {
    out += f + "\r\n";
    hasLength = hasLength || f.starts_with("Content-Length:");
  }
  if (!hasLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// Records every request; `handler` decides each answer.
class LoopbackServer {
 public:
  // `host` is a loopback address; `port` 0 takes a free one.
  // `host` is a loopback address, IPv4 or IPv6; `port` 0 takes a free one.
  // A fixed port another run holds is waited for, up to 20 s.
  explicit LoopbackServer(std::function<Reply(const Received&)> handler, std::string host = "127.0.0.1", int port = 0)
      : handler_(std::move(handler)), host_(std::move(host)) {
    using namespace std::chrono_literals;
    // A colon marks an IPv6 literal. len is the size of the matching family struct, and bind and
    // getsockname both use it.
    const bool v6 = host_.find(':') != std::string::npos;
    sockaddr_storage addr{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    const auto netPort = htons(static_cast<std::uint16_t>(port));
    if (v6) {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = netPort;
      // A host that does not parse is reported as a non-fatal test failure, and setup goes on with
      // the address still zeroed.
      if (::inet_pton(AF_INET6, host_.c_str(), &in6->sin6_addr) != 1) ADD_FAILURE() << host_;
    } else {
      in4->sin_family = AF_INET;
      in4->sin_port = netPort;
      if (::inet_pton(AF_INET, host_.c_str(), &in4->sin_addr) != 1) ADD_FAILURE() << host_;
    }
    // Each attempt makes a new socket, and reset closes the one before it. Only a fixed port that
    // is in use is retried: 400 times, 50 ms apart, which is about 20 s. Port 0 or any other error
    // returns at once with bindErrno_ set and no acceptor started, so the destructor returns
    // early.
    for (int attempt = 0;; ++attempt) {
      listener_.reset(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
      bindErrno_ = errno;
      if (errno != EADDRINUSE || port == 0 || attempt == 400) return;
      std::this_thread::sleep_for(50ms);
    }
    bindErrno_ = 0;
    if (::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "loopback listener";
    }
    // The port is read back from getsockname, which is how port 0 learns the port the kernel
    // picked.
    port_ = ntohs(v6 ? in6->sin6_port : in4->sin_port);
    // Started last, once port_ and the listener are ready.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Shutting down each open socket makes the serving threads' blocked recv return. notify_all
  // wakes any connection stalled in wait_for. The serving threads are joined only after the
  // acceptor, because until then it can still add more of them.
  ~LoopbackServer() {
    if (!acceptor_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    acceptor_.join();
    for (auto& [id, t] : threads_) t.join();
  }

  std::string url(std::string_view path, std::string_view userinfo = "") const {
    // IPv6 literals need brackets in a URL.
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "http://" + std::string(userinfo) + host + ":" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  // The errno of a bind that failed, else 0.
  int bindErrno() const { return bindErrno_; }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(m_);
    // Returns a copy taken under the lock, so tests can read it while serving threads keep
    // appending.
    return received_;
  }
  int connections() {
    std::lock_guard<std::mutex> lock(m_);
    return connections_;
  }
  // For long runs, where the records themselves would grow the heap.
  void stopRecording() {
    std::lock_guard<std::mutex> lock(m_);
    recording_ = false;
    received_.clear();
    received_.shrink_to_fit();
  }

 private:
  // The stop flag is checked every round. The 50 ms poll timeout bounds how long the destructor
  // waits for this loop to end.
  void acceptLoop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_);
        if (stopping_) return;
      }
      reapFinished();
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(m_);
      int id = ++connections_;
      // The descriptor is recorded under the lock so that the destructor can shut it down.
      open_.push_back(fd);
      // The thread is put in the map while m_ is held. Its own push to finished_ needs m_, so its
      // entry always exists before reapFinished looks it up with at().
      threads_.emplace(id, std::thread([this, fd, id] {
                         serve(UniqueFd(fd));
                         std::lock_guard<std::mutex> done(m_);
                         finished_.push_back(id);
                       }));
    }
  }

  // Joins the threads of ended connections, so thousands of them cost none.
  void reapFinished() {
    // Threads are moved out under the lock and joined outside it. A finishing thread needs m_ to
    // push its id, so joining while holding m_ could block forever.
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lock(m_);
      for (int id : finished_) {
        ended.push_back(std::move(threads_.at(id)));
        threads_.erase(id);
      }
      finished_.clear();
    }
    for (auto& t : ended) t.join();
  }

  // Serves keep-alive connections. Bytes past one request stay in buffer and start the next one.
  void serve(UniqueFd conn) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, 0);
        // End of stream or an error drops the descriptor from open_ and ends the thread. conn
        // closes it when serve returns.
        if (n <= 0) return forget(conn.get());
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      Received r;
      // head keeps the CRLF that ends the last header line, so has() can match that line. The
      // erase also removes the blank line.
      r.head = buffer.substr(0, end + 2);
      buffer.erase(0, end + 4);
      std::size_t length = 0;
      // Only the exact spelling "Content-Length: " with one space is seen. 18 is its length plus
      // the leading CRLF. With no such header the body is empty.
      if (auto at = r.head.find("\r\nContent-Length: "); at != std::string::npos) {
        length = std::stoul(r.head.substr(at + 18));
      }
      while (buffer.size() < length) {
        ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, 0);
        if (n <= 0) return forget(conn.get());
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      r.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard<std::mutex> lock(m_);
        // The request is recorded before the handler runs, so a client that has its answer also
        // finds its request in received().
        if (recording_) received_.push_back(r);
      }
      Reply reply = handler_(r);
      (void)::send(conn.get(), reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (reply.stallAfter) {
        std::unique_lock<std::mutex> lock(m_);
        // Holds the connection silent for up to 30 s, or until the destructor sets stopping_.
        cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; });
      }
      if (reply.closeAfter || reply.stallAfter) return forget(conn.get());
    }
  }

  // Called before conn closes the descriptor, so the destructor never shuts down a number the
  // kernel may later give to another descriptor.
  void forget(int fd) {
    std::lock_guard<std::mutex> lock(m_);
    std::erase(open_, fd);
  }

  std::function<Reply(const Received&)> handler_;
  std::string host_;
  UniqueFd listener_;
  int port_ = 0;
  int bindErrno_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool recording_ = true;
  std::vector<Received> received_;
  int connections_ = 0;
  std::vector<int> open_;
  std::map<int, std::thread> threads_;
  std::vector<int> finished_;
  std::thread acceptor_;
};

// A port with nothing listening on it.
inline int closedPort() {
  // Binding to port 0 gets a free loopback port. The socket never listens and closes on return, so
  // connecting to that port is refused.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no loopback port";
  }
  return ntohs(addr.sin_port);
}

}  // namespace vesk::test
