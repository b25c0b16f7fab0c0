// Many waiting requests, both ends, for bench/slow_backend.sh (one thread and epoll each, so tens of
// thousands of connections cost descriptors, not threads). Loopback only.
//
//   cc -O2 -Wall -Wextra -o slow_load slow_load.c
//   slow_load origin PORT DELAY_MS
//       Answers every request "slow answer\n" (200, Content-Length), those for /slow... DELAY_MS
//       after the head arrived and any other (a health check) at once; keeps the connection unless
//       the request said "Connection: close". Runs until killed.
//   slow_load flood PORT CONNS TIMEOUT_S [PATH]
//       Opens CONNS connections at once, sends "GET PATH" with "Connection: close" on each and reads
//       each answer to the close; prints one JSON line: answered (200 with the body above), errors by
//       kind, seconds until every connection was open, answer times (min, median, max), total time.
//       Gives up on what is left after TIMEOUT_S.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char kBody[] = "slow answer\n";

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void raise_nofile(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

static size_t max_fds(void) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur == RLIM_INFINITY ? 1048576 : (size_t)rl.rlim_cur;
}

// ---- origin ----

struct oconn {
  char buf[4096];
  size_t len;
  int close_after;
  unsigned gen;
};

struct due {
  int fd;
  unsigned gen;
  long at;
};

static int origin(int port, int delay_ms) {
  signal(SIGINT, SIG_DFL);  // started in the background by a script, which stops it with SIGINT
  raise_nofile();
  size_t cap = max_fds();
  struct oconn* conns = calloc(cap, sizeof *conns);
  struct due* queue = calloc(cap, sizeof *queue);  // FIFO: every delay is the same
  size_t qhead = 0, qlen = 0;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (bind(lfd, (struct sockaddr*)&a, sizeof a) || listen(lfd, 65535)) {
    perror("origin listen");
    return 1;
  }
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  struct epoll_event evs[512];
  char resp[256], resp_close[256];
  int rl = snprintf(resp, sizeof resp, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n%s",
                    sizeof kBody - 1, kBody);
  int rlc = snprintf(resp_close, sizeof resp_close,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
                     sizeof kBody - 1, kBody);
  for (;;) {
    int wait = -1;
    if (qlen) {
      long left = queue[qhead].at - now_ms();
      wait = left < 0 ? 0 : (int)left;
    }
    int n = epoll_wait(ep, evs, 512, wait);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == lfd) {
        int c;
        while ((c = accept4(lfd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          if ((size_t)c >= cap) {
            close(c);
            continue;
          }
          conns[c].len = 0;
          conns[c].gen++;
          struct epoll_event ce = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      struct oconn* oc = &conns[fd];
      ssize_t r = read(fd, oc->buf + oc->len, sizeof oc->buf - 1 - oc->len);
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        oc->gen++;  // a queued answer for it is dropped
        close(fd);
        continue;
      }
      oc->len += (size_t)r;
      oc->buf[oc->len] = 0;
      char* end = strstr(oc->buf, "\r\n\r\n");
      if (!end) {
        if (oc->len == sizeof oc->buf - 1) oc->len = 0;  // an absurd head: forget it
        continue;
      }
      oc->close_after = strcasestr(oc->buf, "\nConnection: close") != NULL;
      const char* target = strchr(oc->buf, ' ');
      const int slow = target && strncmp(target + 1, "/slow", 5) == 0;
      size_t used = (size_t)(end + 4 - oc->buf);
      memmove(oc->buf, oc->buf + used, oc->len - used);
      oc->len -= used;
      if (slow) {
        queue[(qhead + qlen) % cap] = (struct due){fd, oc->gen, now_ms() + delay_ms};
        qlen++;
      } else if (write(fd, oc->close_after ? resp_close : resp, (size_t)(oc->close_after ? rlc : rl)) < 0 ||
                 oc->close_after) {
        // Anything but /slow (a health check) is answered at once.
        oc->gen++;
        close(fd);
      }
    }
    long t = now_ms();
    while (qlen && queue[qhead].at <= t) {
      struct due d = queue[qhead];
      qhead = (qhead + 1) % cap;
      qlen--;
      if (conns[d.fd].gen != d.gen) continue;
      int cl = conns[d.fd].close_after;
      // The answer is small: it fits the socket buffer of a fresh connection.
      if (write(d.fd, cl ? resp_close : resp, (size_t)(cl ? rlc : rl)) < 0 || cl) {
        conns[d.fd].gen++;
        close(d.fd);
      }
    }
  }
}

// ---- flood ----

struct fconn {
  char buf[1024];
  size_t len;
  int state;  // 0 connecting, 1 sent, 2 done
};

static int cmp_long(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return x < y ? -1 : x > y;
}

static int flood(int port, int conns, int timeout_s, const char* path) {
  raise_nofile();
  size_t cap = max_fds();
  struct fconn* st = calloc(cap, sizeof *st);
  long* times = calloc((size_t)conns, sizeof *times);
  int ntimes = 0, answered = 0, e_connect = 0, e_reset = 0, e_status = 0, e_empty = 0, e_timeout = 0;
  int e_status_code[600] = {0};
  char req[512];
  int reql = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n", path);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  int ep = epoll_create1(0);
  long t0 = now_ms(), all_open = -1;
  int open_now = 0, opened = 0, pending = 0;
  for (int i = 0; i < conns; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0 || (size_t)fd >= cap) {
      if (fd >= 0) close(fd);
      e_connect++;
      continue;
    }
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) {
      close(fd);
      e_connect++;
      continue;
    }
    st[fd].len = 0;
    st[fd].state = 0;
    struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN, .data.fd = fd};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    pending++;
  }
  struct epoll_event evs[1024];
  while (pending > 0) {
    long left = t0 + timeout_s * 1000L - now_ms();
    if (left <= 0) break;
    int n = epoll_wait(ep, evs, 1024, (int)left);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      struct fconn* c = &st[fd];
      if (c->state == 0) {
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err) {
          e_connect++;
          goto done;
        }
        if (++opened == conns) all_open = now_ms() - t0;
        open_now++;
        if (write(fd, req, (size_t)reql) != reql) {
          e_reset++;
          goto done;
        }
        c->state = 1;
        struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        continue;
      }
      for (;;) {
        char tmp[4096];
        ssize_t r = read(fd, tmp, sizeof tmp);
        if (r > 0) {
          size_t k = (size_t)r < sizeof c->buf - 1 - c->len ? (size_t)r : sizeof c->buf - 1 - c->len;
          memcpy(c->buf + c->len, tmp, k);
          c->len += k;
          continue;
        }
        if (r < 0 && errno == EAGAIN) break;
        // The server closed (or reset): judge what came.
        times[ntimes++] = now_ms() - t0;
        c->buf[c->len] = 0;
        if (c->len == 0) {
          if (r < 0)
            e_reset++;
          else
            e_empty++;
        } else {
          int code = 0;
          sscanf(c->buf, "HTTP/1.%*d %d", &code);
          char* body = strstr(c->buf, "\r\n\r\n");
          if (code == 200 && body && strcmp(body + 4, kBody) == 0) {
            answered++;
          } else {
            e_status++;
            if (code > 0 && code < 600) e_status_code[code]++;
          }
        }
        goto done;
      }
      continue;
    done:
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
      close(fd);
      c->state = 2;
      pending--;
    }
  }
  e_timeout = pending;
  qsort(times, (size_t)ntimes, sizeof *times, cmp_long);
  printf("{\"connections\": %d, \"answered\": %d, \"errors\": {\"connect\": %d, \"reset\": %d, \"closed empty\": %d, "
         "\"timed out\": %d, \"other answer\": %d",
         conns, answered, e_connect, e_reset, e_empty, e_timeout, e_status);
  for (int s = 0; s < 600; ++s)
    if (e_status_code[s]) printf(", \"status %d\": %d", s, e_status_code[s]);
  printf("}, \"all_open_s\": ");
  if (all_open >= 0)
    printf("%.2f", all_open / 1000.0);
  else
    printf("null");
  if (ntimes)
    printf(", \"answer_s\": {\"min\": %.2f, \"median\": %.2f, \"max\": %.2f}", times[0] / 1000.0,
           times[ntimes / 2] / 1000.0, times[ntimes - 1] / 1000.0);
  printf(", \"total_s\": %.2f}\n", (now_ms() - t0) / 1000.0);
  (void)open_now;
  return answered == conns ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "origin") == 0) return origin(atoi(argv[2]), atoi(argv[3]));
  if (argc >= 5 && strcmp(argv[1], "flood") == 0)
    return flood(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), argc > 5 ? argv[5] : "/slow");
  fprintf(stderr, "usage: slow_load origin PORT DELAY_MS | slow_load flood PORT CONNS TIMEOUT_S [PATH]\n");
  return 2;
}
