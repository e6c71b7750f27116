// A client connection of a test's own, for what the program's client never does (keep a
// connection for several requests, send a body in pieces) or must not be trusted to show (the
// bytes on the wire).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace zorv::testing {

class RawConn {
 public:
  RawConn(int family, int port) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      rc = Connect4("127.0.0.1", port);
    }
    connected_ = rc == 0;
    LimitWaits();
  }
  RawConn(const char* ipv4, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = Connect4(ipv4, port) == 0;
    LimitWaits();
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), s.size());
  }
  // Ends the sending side: the server reads the end of input.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes the connection.
  std::string ReadAll() {
    while (Fill()) {
    }
    return std::exchange(buf_, "");
  }
  // One answer framed by its Content-Length: the head and the body; "" when the connection
  // ended first.
  std::string ReadAnswer() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    size_t length = 0;
    if (size_t at = buf_.find("Content-Length: "); at != std::string::npos && at < end) {
      length = std::stoul(buf_.substr(at + 16));
    }
    while (buf_.size() < end + 4 + length) {
      if (!Fill()) return "";
    }
    std::string answer = buf_.substr(0, end + 4 + length);
    buf_.erase(0, answer.size());
    return answer;
  }

 private:
  // A server that never answers fails the test instead of hanging it.
  void LimitWaits() {
    timeval limit{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  int Connect4(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  bool Fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buf_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace zorv::testing
