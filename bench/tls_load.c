// Full-handshake TLS load client: THREADS threads, each making one connection at a time for SECONDS:
// connect, a new SSL (no session is ever offered: no client cache, no tickets asked for), GET PATH
// with "Connection: close", read to the server's close. Prints one line of totals and latencies.
// Protocol and cipher come from the OpenSSL configuration (OPENSSL_CONF), as for wrk and s_client.
// Loopback only: the target must be in 127.0.0.0/8.
//
//   cc -O2 -pthread -o tls_load tls_load.c -lssl -lcrypto
//   tls_load -p 8443 -t 64 -d 10 -u /bench/small.json
#define _GNU_SOURCE  // strcasestr
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct worker {
  pthread_t thread;
  double* lat_ms;
  size_t n, cap;
  long errors, resumed, unclean, bad_status;
};

static SSL_CTX* g_ctx;
static struct sockaddr_in g_addr;
static char g_req[512];
static size_t g_req_len;
static double g_deadline;
static int g_io_timeout_s = 10;
static pthread_mutex_t g_first_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_first[256];
static char g_first_error[256];

// Keeps the first failure's cause for the summary line: one line tells a refused port from a failed
// handshake or a cut answer.
static void note_error(const char* stage, SSL* ssl, int ret) {
  char detail[160] = "";
  unsigned long e = ERR_peek_error();
  if (e)
    ERR_error_string_n(e, detail, sizeof detail);
  else if (errno)
    snprintf(detail, sizeof detail, "%s", strerror(errno));
  pthread_mutex_lock(&g_first_lock);
  if (!g_first_error[0]) {
    snprintf(g_first_error, sizeof g_first_error, "%s:ssl_error=%d:%s", stage,
             ssl ? SSL_get_error(ssl, ret) : 0, detail[0] ? detail : "eof");
    for (char* p = g_first_error; *p; p++)
      if (*p == ' ') *p = '_';
  }
  pthread_mutex_unlock(&g_first_lock);
}

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void note_first(SSL* ssl) {
  pthread_mutex_lock(&g_first_lock);
  if (!g_first[0]) {
    int nid = SSL_get_negotiated_group(ssl);
    const char* group = nid > 0 ? OBJ_nid2sn(nid & ~TLSEXT_nid_unknown) : "?";
    snprintf(g_first, sizeof g_first, "%s %s %s", SSL_get_version(ssl), SSL_get_cipher_name(ssl),
             group ? group : "?");
  }
  pthread_mutex_unlock(&g_first_lock);
}

// One connection; returns 0 when a complete 200 answer was read to the close.
static int one_request(struct worker* w) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct timeval tv = {.tv_sec = g_io_timeout_s};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc = -1;
  SSL* ssl = NULL;
  if (connect(fd, (struct sockaddr*)&g_addr, sizeof g_addr) != 0) {
    note_error("connect", NULL, 0);
    goto out;
  }
  ssl = SSL_new(g_ctx);
  if (!ssl || SSL_set_fd(ssl, fd) != 1) goto out;
  int ret = SSL_connect(ssl);
  if (ret != 1) {
    note_error("handshake", ssl, ret);
    goto out;
  }
  if (SSL_session_reused(ssl)) w->resumed++;
  note_first(ssl);
  ret = SSL_write(ssl, g_req, (int)g_req_len);
  if (ret != (int)g_req_len) {
    note_error("write", ssl, ret);
    goto out;
  }
  // The head is kept (it fits one record for the answers measured here) to check the body's length.
  char head[4096], buf[16384];
  size_t total = 0, head_len = 0;
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      size_t take = (size_t)n < sizeof head - 1 - head_len ? (size_t)n : sizeof head - 1 - head_len;
      memcpy(head + head_len, buf, take);
      head_len += take;
      total += (size_t)n;
      continue;
    }
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) break;
    // The server closed without a close notification (OpenSSL 3 calls that an SSL error, older ones a
    // bare EOF): count it, since a strict client would call the answer truncated, and go on when
    // something was read, so the figures still compare.
    unsigned long e = ERR_peek_error();
    int eof = (err == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
              (err == SSL_ERROR_SYSCALL && e == 0 && (n == 0 || errno == 0 || errno == ECONNRESET));
    if (eof && total > 0) {
      w->unclean++;
      break;
    }
    note_error("read", ssl, n);
    goto out;
  }
  head[head_len] = '\0';
  if (head_len < 12 || memcmp(head, "HTTP/1.1 200", 12) != 0) {
    w->bad_status++;
    errno = 0;
    note_error("status_not_200", NULL, 0);
    goto out;
  }
  // An answer with a length must be whole, whatever the close looked like.
  const char* end = strstr(head, "\r\n\r\n");
  const char* cl = strcasestr(head, "\r\nContent-Length:");
  if (!end || (cl && cl < end && total - (size_t)(end + 4 - head) < strtoul(cl + 17, NULL, 10))) {
    errno = 0;
    note_error("short_answer", NULL, 0);
    goto out;
  }
  rc = 0;
  SSL_shutdown(ssl);
out:
  ERR_clear_error();
  if (ssl) SSL_free(ssl);
  close(fd);
  return rc;
}

static void* run(void* arg) {
  struct worker* w = arg;
  while (now_s() < g_deadline) {
    double t0 = now_s();
    if (one_request(w) != 0) {
      w->errors++;
      continue;
    }
    if (w->n == w->cap) {
      w->cap = w->cap ? w->cap * 2 : 4096;
      double* grown = realloc(w->lat_ms, w->cap * sizeof *grown);
      if (!grown) {
        perror("realloc");
        exit(1);
      }
      w->lat_ms = grown;
    }
    w->lat_ms[w->n++] = (now_s() - t0) * 1000.0;
  }
  return NULL;
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void usage(const char* argv0) {
  fprintf(stderr, "usage: %s -p PORT [-h 127.0.0.1] [-t THREADS] [-d SECONDS] [-u PATH]\n", argv0);
  exit(2);
}

int main(int argc, char** argv) {
  const char* host = "127.0.0.1";
  const char* path = "/";
  int port = 0, threads = 16, seconds = 10, opt;
  while ((opt = getopt(argc, argv, "h:p:t:d:u:")) != -1) {
    switch (opt) {
      case 'h':
        host = optarg;
        break;
      case 'p':
        port = atoi(optarg);
        break;
      case 't':
        threads = atoi(optarg);
        break;
      case 'd':
        seconds = atoi(optarg);
        break;
      case 'u':
        path = optarg;
        break;
      default:
        usage(argv[0]);
    }
  }
  if (port <= 0 || port > 65535 || threads < 1 || threads > 4096 || seconds < 1 || seconds > 600)
    usage(argv[0]);
  memset(&g_addr, 0, sizeof g_addr);
  g_addr.sin_family = AF_INET;
  g_addr.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, host, &g_addr.sin_addr) != 1 || (ntohl(g_addr.sin_addr.s_addr) >> 24) != 127) {
    fprintf(stderr, "%s: only loopback addresses (127.0.0.0/8) are load targets\n", host);
    return 2;
  }
  int len =
      snprintf(g_req, sizeof g_req, "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, host);
  if (len < 0 || (size_t)len >= sizeof g_req) usage(argv[0]);
  g_req_len = (size_t)len;

  g_ctx = SSL_CTX_new(TLS_client_method());
  if (!g_ctx) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  // Every connection is a full handshake: nothing is cached and no ticket is asked for.
  SSL_CTX_set_session_cache_mode(g_ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(g_ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(g_ctx, SSL_VERIFY_NONE, NULL);

  struct worker* ws = calloc((size_t)threads, sizeof *ws);
  if (!ws) return 1;
  double start = now_s();
  g_deadline = start + seconds;
  for (int i = 0; i < threads; i++) {
    if (pthread_create(&ws[i].thread, NULL, run, &ws[i]) != 0) {
      perror("pthread_create");
      return 1;
    }
  }
  size_t total = 0;
  long errors = 0, resumed = 0, unclean = 0, bad = 0;
  for (int i = 0; i < threads; i++) {
    pthread_join(ws[i].thread, NULL);
    total += ws[i].n;
    errors += ws[i].errors;
    resumed += ws[i].resumed;
    unclean += ws[i].unclean;
    bad += ws[i].bad_status;
  }
  double elapsed = now_s() - start;
  double* all = malloc((total ? total : 1) * sizeof *all);
  if (!all) return 1;
  size_t k = 0;
  for (int i = 0; i < threads; i++) {
    memcpy(all + k, ws[i].lat_ms, ws[i].n * sizeof *all);
    k += ws[i].n;
    free(ws[i].lat_ms);
  }
  qsort(all, total, sizeof *all, cmp_double);
  double p50 = total ? all[total / 2] : 0, p99 = total ? all[(size_t)((double)(total - 1) * 0.99)] : 0;
  printf(
      "requests %zu errors %ld bad_status %ld resumed %ld unclean_close %ld seconds %.2f rps %.1f p50_ms "
      "%.3f "
      "p99_ms %.3f first_error %s negotiated %s\n",
      total, errors, bad, resumed, unclean, elapsed, total / elapsed, p50, p99,
      g_first_error[0] ? g_first_error : "none", g_first[0] ? g_first : "none");
  free(all);
  free(ws);
  SSL_CTX_free(g_ctx);
  return total ? 0 : 1;
}
