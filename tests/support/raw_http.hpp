// HTTP over a plain socket for the door's tests: requests exactly as written (duplicate or
// malformed headers included), answers read until the door closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace vellumly::testing {

struct RawResponse {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  std::chrono::milliseconds took{0};

  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    auto pos = head.find(key);
    if (pos == std::string::npos) return {};
    pos += key.size();
    return head.substr(pos, head.find("\r\n", pos) - pos);
  }
};

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes or `timeout` passes.
inline std::string read_until_close(int fd, std::chrono::milliseconds timeout) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

inline RawResponse parse_response(const std::string& data) {
  RawResponse out;
  if (data.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(data.c_str() + 9);
  auto end = data.find("\r\n\r\n");
  out.head = data.substr(0, end);
  if (end != std::string::npos) out.body = data.substr(end + 4);
  return out;
}

// Sends `request` as written and reads the answer until the door closes the connection (send
// "Connection: close" for a normal request).
inline RawResponse raw_exchange(int port, const std::string& request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto start = std::chrono::steady_clock::now();
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string data;
  if (send_all(fd, request)) data = read_until_close(fd, timeout);
  ::close(fd);
  RawResponse out = parse_response(data);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return out;
}

// A complete request with the door's own Host and a close at the end.
inline std::string request_text(const std::string& method, const std::string& target, int port,
                                const std::string& extra_headers = "", const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                     extra_headers + "Connection: close\r\n";
  if (method == "POST" || !body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

}  // namespace vellumly::testing
