// A keep-alive HTTP/1.1 client that costs next to nothing per call: one connection with
// TCP_NODELAY, one prepared request, the answer read by its Content-Length. Sends the same
// POST a number of times and prints each call's time in microseconds, one per line.
//
//   client PORT PATH TOKEN CALLS WARMUP
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static char buf[1 << 20];

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static void die(const char *what) {
  perror(what);
  exit(2);
}

// Reads one whole answer; returns its status code.
static int read_answer(int fd) {
  size_t have = 0;
  char *end = NULL;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
    if (n <= 0) die("read");
    have += (size_t)n;
    buf[have] = 0;
    end = strstr(buf, "\r\n\r\n");
    if (end) break;
  }
  int status = atoi(buf + 9);
  size_t length = 0;
  for (char *line = strstr(buf, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n")) {
    if (strncasecmp(line + 2, "content-length:", 15) == 0) length = strtoul(line + 17, NULL, 10);
  }
  size_t want = (size_t)(end + 4 - buf) + length;
  while (have < want) {
    ssize_t n = read(fd, buf, sizeof buf < want - have ? sizeof buf : want - have);
    if (n <= 0) die("read body");
    have += (size_t)n;
  }
  return status;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: client PORT PATH TOKEN CALLS WARMUP\n");
    return 2;
  }
  int port = atoi(argv[1]);
  const char *path = argv[2], *token = argv[3];
  long calls = atol(argv[4]), warmup = atol(argv[5]);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) die("connect");

  static char request[4096];
  int len = snprintf(request, sizeof request,
                     "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                     "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
                     path, port, token);
  double *times = malloc(sizeof(double) * (size_t)calls);
  for (long i = 0; i < warmup + calls; i++) {
    double t = now_us();
    if (write(fd, request, (size_t)len) != len) die("write");
    int status = read_answer(fd);
    if (status != 200) {
      fprintf(stderr, "status %d\n", status);
      return 1;
    }
    if (i >= warmup) times[i - warmup] = now_us() - t;
  }
  for (long i = 0; i < calls; i++) printf("%.1f\n", times[i]);
  close(fd);
  return 0;
}
