/*
 * vd-delayline: one emulated link's propagation delay and loss, for the
 * test bed.
 *
 *   vd-delayline PC_IF CLOUD_IF [-up MS] [-down MS] [-lossup PCT]
 *                [-lossdown PCT] [-seed N]
 *
 * Runs in a middle network namespace that holds one end of two veth pairs,
 * PC_IF towards the pc and CLOUD_IF towards the cloud, and moves every frame
 * from one to the other: "up" is PC_IF to CLOUD_IF, "down" the way back.
 * Each frame leaves at its kernel receive time stamp plus the direction's
 * one-way delay, in the order it came; frames are dropped at random with the
 * direction's loss rate, per TCP segment (a GSO frame that loses a segment is
 * cut into its segments and sent without the lost ones).
 *
 * The sockets are AF_PACKET raw sockets with PACKET_VNET_HDR: GSO frames and
 * frames whose checksum is still to be filled in pass whole, so no offload
 * has to be turned off on the veth ends.
 *
 * Control, one command a line on standard input, each answered with one line
 * on standard output ("ok", "stats ..." or "error ..."):
 *   delay UP_MS DOWN_MS     one-way delays for frames received from now on
 *   loss UP_PCT DOWN_PCT    loss rates in percent
 *   cut on|off              drop everything both ways (the devices stay up)
 *   flap DOWN_MS UP_MS      cut for DOWN_MS, carry for UP_MS, and again, until
 *                           the next cut or "flap 0 0"; starts with the cut
 *   stats                   counters and the lateness of sent frames
 * "ready" is printed once both sockets are bound. At the end of the input the
 * final stats line is printed and the program ends.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <linux/virtio_net.h>
#include <math.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_FRAME (256 * 1024)
#define RX_BATCH 64
/* Lateness histogram: 10 us steps up to 200 ms, then one overflow bucket. */
#define HSTEP_NS 10000
#define HBUCKETS 20001

struct frame {
  struct frame *next;
  int64_t due; /* CLOCK_REALTIME, ns */
  size_t len;  /* virtio header included */
  unsigned char data[];
};

struct dir {
  const char *name;
  int rx, tx;
  _Atomic int64_t delay_ns;
  _Atomic uint32_t loss_ppm; /* per segment, parts per million */
  uint64_t rng;
  /* The queue and last_due belong to the direction's thread alone. */
  struct frame *head, *tail;
  int64_t last_due;
  pthread_mutex_t mu; /* the counters below */
  uint64_t frames, bytes, lost_segs, cut_frames, split_frames, trunc_frames, send_errors;
  uint64_t sent;
  int64_t late_max;
  uint64_t *hist;
};

static _Atomic int g_cut;

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static uint64_t next_rand(uint64_t *s) {
  /* xorshift64* */
  uint64_t x = *s;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *s = x;
  return x * 0x2545F4914F6CDD1DULL;
}

static int lose(struct dir *d, uint32_t ppm) {
  return ppm > 0 && next_rand(&d->rng) % 1000000 < ppm;
}

static void die(const char *what) {
  fprintf(stderr, "vd-delayline: %s: %s\n", what, strerror(errno));
  exit(1);
}

static int open_socket(const char *ifname) {
  unsigned idx = if_nametoindex(ifname);
  if (idx == 0) die(ifname);
  int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) die("socket");
  int one = 1;
  if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) < 0) die("PACKET_VNET_HDR");
  /* Frames this program sends out of the device are not read back in. */
  if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) < 0)
    die("PACKET_IGNORE_OUTGOING");
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) < 0) die("SO_TIMESTAMPNS");
  /* Room for bursts while the thread sleeps towards the next due frame. */
  int buf = 32 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) < 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) < 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  struct sockaddr_ll sll;
  memset(&sll, 0, sizeof sll);
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = (int)idx;
  if (bind(fd, (struct sockaddr *)&sll, sizeof sll) < 0) die("bind");
  return fd;
}

static void push(struct dir *d, int64_t due, const unsigned char *p, size_t len) {
  struct frame *f = malloc(sizeof *f + len);
  if (!f) die("malloc");
  /* Order is kept: after a shorter delay was set, a frame never overtakes
     the ones before it. */
  if (due < d->last_due) due = d->last_due;
  d->last_due = due;
  f->next = NULL;
  f->due = due;
  f->len = len;
  memcpy(f->data, p, len);
  if (d->tail)
    d->tail->next = f;
  else
    d->head = f;
  d->tail = f;
}

static uint32_t sum16(const unsigned char *p, size_t n, uint32_t s) {
  for (; n > 1; p += 2, n -= 2) s += (uint32_t)p[0] << 8 | p[1];
  if (n) s += (uint32_t)p[0] << 8;
  return s;
}

static uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (uint16_t)s;
}

/* A TCP/IPv4 GSO frame that loses some of its segments: the others are
   queued one by one, as the stack would have cut them, each with its
   checksum left to be filled in. Returns 0 when the frame is not of that
   kind. */
static int split_tcp4(struct dir *d, int64_t due, const unsigned char *p, size_t len,
                      uint32_t ppm) {
  const struct virtio_net_hdr *vh = (const void *)p;
  const size_t vl = sizeof *vh;
  if ((vh->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) != VIRTIO_NET_HDR_GSO_TCPV4 || vh->gso_size == 0)
    return 0;
  const unsigned char *eth = p + vl;
  size_t flen = len - vl;
  if (flen < 14 + 20 || eth[12] != 0x08 || eth[13] != 0x00) return 0;
  const unsigned char *ip = eth + 14;
  size_t ihl = (size_t)(ip[0] & 15) * 4;
  if (ihl < 20 || ip[9] != IPPROTO_TCP || flen < 14 + ihl + 20) return 0;
  const unsigned char *tcp = ip + ihl;
  size_t doff = (size_t)(tcp[12] >> 4) * 4;
  size_t hdrs = 14 + ihl + doff;
  if (doff < 20 || flen < hdrs) return 0;
  size_t payload = flen - hdrs, gso = vh->gso_size;
  size_t nseg = (payload + gso - 1) / gso;
  if (nseg <= 1) return 0;

  unsigned char lost[nseg];
  size_t nlost = 0;
  for (size_t i = 0; i < nseg; i++) nlost += (lost[i] = (unsigned char)lose(d, ppm));
  pthread_mutex_lock(&d->mu);
  d->lost_segs += nlost;
  if (nlost) d->split_frames++;
  pthread_mutex_unlock(&d->mu);
  if (nlost == 0) {
    push(d, due, p, len);
    return 1;
  }

  unsigned char seg[vl + hdrs + gso];
  uint32_t seq0 = (uint32_t)tcp[4] << 24 | (uint32_t)tcp[5] << 16 | (uint32_t)tcp[6] << 8 | tcp[7];
  uint16_t id0 = (uint16_t)(ip[4] << 8 | ip[5]);
  for (size_t i = 0; i < nseg; i++) {
    if (lost[i]) continue;
    size_t off = i * gso, n = payload - off < gso ? payload - off : gso;
    struct virtio_net_hdr h;
    memset(&h, 0, sizeof h);
    h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    h.gso_type = VIRTIO_NET_HDR_GSO_NONE;
    h.csum_start = (uint16_t)(14 + ihl);
    h.csum_offset = 16;
    memcpy(seg, &h, vl);
    unsigned char *e = seg + vl, *sip = e + 14, *stcp = sip + ihl;
    memcpy(e, eth, hdrs);
    memcpy(e + hdrs, eth + hdrs + off, n);
    uint16_t tot = (uint16_t)(ihl + doff + n), id = (uint16_t)(id0 + i);
    sip[2] = (unsigned char)(tot >> 8), sip[3] = (unsigned char)tot;
    sip[4] = (unsigned char)(id >> 8), sip[5] = (unsigned char)id;
    sip[10] = sip[11] = 0;
    uint16_t ipc = (uint16_t)~fold(sum16(sip, ihl, 0));
    sip[10] = (unsigned char)(ipc >> 8), sip[11] = (unsigned char)ipc;
    uint32_t seq = seq0 + (uint32_t)off;
    stcp[4] = (unsigned char)(seq >> 24), stcp[5] = (unsigned char)(seq >> 16);
    stcp[6] = (unsigned char)(seq >> 8), stcp[7] = (unsigned char)seq;
    if (i + 1 < nseg) stcp[13] &= (unsigned char)~0x09; /* FIN and PSH go with the last */
    if (i > 0) stcp[13] &= (unsigned char)~0x80;        /* CWR with the first */
    /* The pseudo header's sum; the rest is filled in on the way. */
    uint32_t ps = sum16(sip + 12, 8, 0) + IPPROTO_TCP + (uint32_t)(doff + n);
    uint16_t pc = fold(ps);
    stcp[16] = (unsigned char)(pc >> 8), stcp[17] = (unsigned char)pc;
    push(d, due, seg, vl + hdrs + n);
  }
  return 1;
}

static void take(struct dir *d, const unsigned char *p, size_t len, int64_t stamp) {
  if (atomic_load(&g_cut)) {
    pthread_mutex_lock(&d->mu);
    d->cut_frames++;
    pthread_mutex_unlock(&d->mu);
    return;
  }
  int64_t due = stamp + atomic_load(&d->delay_ns);
  uint32_t ppm = atomic_load(&d->loss_ppm);
  if (ppm > 0 && split_tcp4(d, due, p, len, ppm)) return;
  if (lose(d, ppm)) {
    pthread_mutex_lock(&d->mu);
    d->lost_segs++;
    pthread_mutex_unlock(&d->mu);
    return;
  }
  push(d, due, p, len);
}

static void send_due(struct dir *d) {
  int64_t now = now_ns();
  while (d->head && d->head->due <= now) {
    struct frame *f = d->head;
    int64_t late = now - f->due;
    ssize_t n = send(d->tx, f->data, f->len, 0);
    pthread_mutex_lock(&d->mu);
    if (n < 0) {
      /* The far device lost its carrier (the bed took the link down). */
      d->send_errors++;
    } else {
      d->sent++;
      size_t b = (size_t)(late / HSTEP_NS);
      d->hist[b < HBUCKETS ? b : HBUCKETS - 1]++;
      if (late > d->late_max) d->late_max = late;
    }
    pthread_mutex_unlock(&d->mu);
    d->head = f->next;
    if (!d->head) d->tail = NULL;
    free(f);
    now = now_ns();
  }
}

static void *run_dir(void *arg) {
  struct dir *d = arg;
  /* Wake-ups as exact as the timers allow, and ahead of the programs whose
     frames it carries: on a loaded machine an ordinary thread is often
     woken milliseconds late. Without the right to it, it runs as it is. */
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  struct sched_param sp = {.sched_priority = 10};
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  unsigned char *buf = malloc(MAX_FRAME);
  char ctrl[256];
  if (!buf) die("malloc");
  for (;;) {
    send_due(d);
    struct timespec ts, *tp = NULL;
    if (d->head) {
      int64_t wait = d->head->due - now_ns();
      if (wait < 0) wait = 0;
      ts.tv_sec = wait / 1000000000;
      ts.tv_nsec = wait % 1000000000;
      tp = &ts;
    }
    struct pollfd pfd = {.fd = d->rx, .events = POLLIN};
    if (ppoll(&pfd, 1, tp, NULL) <= 0) continue;
    for (int i = 0; i < RX_BATCH; i++) {
      struct iovec iov = {.iov_base = buf, .iov_len = MAX_FRAME};
      struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1,
                          .msg_control = ctrl, .msg_controllen = sizeof ctrl};
      ssize_t n = recvmsg(d->rx, &mh, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        continue; /* ENETDOWN and the like: the device comes back */
      }
      int64_t now = now_ns(), stamp = now;
      for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          struct timespec t;
          memcpy(&t, CMSG_DATA(c), sizeof t);
          stamp = (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
        }
      }
      /* A stamp that is not of this clock would move the frame by hours. */
      if (stamp > now || now - stamp > 1000000000) stamp = now;
      pthread_mutex_lock(&d->mu);
      d->frames++;
      d->bytes += (uint64_t)n;
      int trunc = (size_t)n > MAX_FRAME || (size_t)n < sizeof(struct virtio_net_hdr);
      if (trunc) d->trunc_frames++;
      pthread_mutex_unlock(&d->mu);
      if (!trunc) take(d, buf, (size_t)n, stamp);
      send_due(d);
    }
  }
  return NULL;
}

static double pct(struct dir *d, double q) {
  uint64_t want = (uint64_t)ceil(q * (double)d->sent), seen = 0;
  if (d->sent == 0) return 0;
  for (size_t b = 0; b < HBUCKETS; b++) {
    seen += d->hist[b];
    if (seen >= want) return fmin((double)(b + 1) * HSTEP_NS, (double)d->late_max) / 1000.0;
  }
  return (double)d->late_max / 1000.0;
}

static void print_stats(struct dir *dirs, int sock[2]) {
  printf("stats");
  for (int i = 0; i < 2; i++) {
    struct dir *d = &dirs[i];
    struct tpacket_stats st = {0};
    socklen_t sl = sizeof st;
    /* Frames the kernel could not queue to us; reading resets the count,
       so it is kept here. */
    static uint64_t drops[2];
    if (getsockopt(sock[i], SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0) drops[i] += st.tp_drops;
    pthread_mutex_lock(&d->mu);
    printf(" %s_frames=%llu %s_bytes=%llu %s_sent=%llu %s_lost=%llu %s_cut=%llu %s_split=%llu"
           " %s_trunc=%llu %s_senderr=%llu %s_rxdrops=%llu"
           " %s_late_p50_us=%.0f %s_late_p99_us=%.0f %s_late_max_us=%.0f",
           d->name, (unsigned long long)d->frames, d->name, (unsigned long long)d->bytes,
           d->name, (unsigned long long)d->sent, d->name, (unsigned long long)d->lost_segs,
           d->name, (unsigned long long)d->cut_frames, d->name,
           (unsigned long long)d->split_frames, d->name, (unsigned long long)d->trunc_frames,
           d->name, (unsigned long long)d->send_errors, d->name, (unsigned long long)drops[i],
           d->name, pct(d, 0.50), d->name, pct(d, 0.99), d->name, (double)d->late_max / 1000.0);
    pthread_mutex_unlock(&d->mu);
  }
  printf("\n");
  fflush(stdout);
}

static int parse_ms(const char *s, int64_t *out) {
  char *end;
  double v = strtod(s, &end);
  if (end == s || *end || !(v >= 0) || v > 60000) return -1;
  *out = (int64_t)llround(v * 1e6);
  return 0;
}

static int parse_pct(const char *s, uint32_t *out) {
  char *end;
  double v = strtod(s, &end);
  if (end == s || *end || !(v >= 0) || v > 100) return -1;
  *out = (uint32_t)llround(v * 1e4);
  return 0;
}

static void usage(void) {
  fprintf(stderr, "usage: vd-delayline PC_IF CLOUD_IF [-up MS] [-down MS] [-lossup PCT] "
                  "[-lossdown PCT] [-seed N]\n");
  exit(2);
}

int main(int argc, char **argv) {
  if (argc < 3) usage();
  static struct dir dirs[2];
  int64_t delay[2] = {0, 0};
  uint32_t loss[2] = {0, 0};
  uint64_t seed = (uint64_t)now_ns() ^ (uint64_t)getpid() << 32;
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) usage();
    const char *k = argv[i], *v = argv[i + 1];
    int bad = 0;
    if (!strcmp(k, "-up")) bad = parse_ms(v, &delay[0]);
    else if (!strcmp(k, "-down")) bad = parse_ms(v, &delay[1]);
    else if (!strcmp(k, "-lossup")) bad = parse_pct(v, &loss[0]);
    else if (!strcmp(k, "-lossdown")) bad = parse_pct(v, &loss[1]);
    else if (!strcmp(k, "-seed")) seed = strtoull(v, NULL, 0);
    else bad = -1;
    if (bad) usage();
  }
  int sock[2] = {open_socket(argv[1]), open_socket(argv[2])};
  const char *names[2] = {"up", "down"};
  for (int i = 0; i < 2; i++) {
    struct dir *d = &dirs[i];
    d->name = names[i];
    d->rx = sock[i];
    d->tx = sock[1 - i];
    atomic_store(&d->delay_ns, delay[i]);
    atomic_store(&d->loss_ppm, loss[i]);
    d->rng = (seed + (uint64_t)i * 0x9E3779B97F4A7C15ULL) | 1;
    pthread_mutex_init(&d->mu, NULL);
    d->hist = calloc(HBUCKETS, sizeof *d->hist);
    if (!d->hist) die("calloc");
  }
  for (int i = 0; i < 2; i++) {
    pthread_t th;
    if (pthread_create(&th, NULL, run_dir, &dirs[i]) != 0) die("pthread_create");
    pthread_detach(th);
  }
  printf("ready\n");
  fflush(stdout);

  /* Flapping: while flap_down > 0, the cut turns on and off at flap_next. */
  int64_t flap_down = 0, flap_up = 0, flap_next = 0;
  char line[256];
  size_t have = 0;
  for (;;) {
    int timeout = -1;
    if (flap_down > 0) {
      int64_t now = now_ns();
      while (flap_next <= now) {
        int cut = !atomic_load(&g_cut);
        atomic_store(&g_cut, cut);
        flap_next += cut ? flap_down : flap_up;
      }
      timeout = (int)((flap_next - now + 999999) / 1000000);
    }
    struct pollfd pfd = {.fd = 0, .events = POLLIN};
    if (poll(&pfd, 1, timeout) <= 0) continue;
    ssize_t n = read(0, line + have, sizeof line - 1 - have);
    if (n <= 0) break;
    have += (size_t)n;
    char *nl;
    while ((nl = memchr(line, '\n', have))) {
      *nl = 0;
      char cmd[32] = "", a[64] = "", b[64] = "";
      int k = sscanf(line, "%31s %63s %63s", cmd, a, b);
      int64_t x, y;
      uint32_t px, py;
      if (k == 3 && !strcmp(cmd, "delay") && !parse_ms(a, &x) && !parse_ms(b, &y)) {
        atomic_store(&dirs[0].delay_ns, x);
        atomic_store(&dirs[1].delay_ns, y);
        printf("ok\n");
      } else if (k == 3 && !strcmp(cmd, "loss") && !parse_pct(a, &px) && !parse_pct(b, &py)) {
        atomic_store(&dirs[0].loss_ppm, px);
        atomic_store(&dirs[1].loss_ppm, py);
        printf("ok\n");
      } else if (k == 2 && !strcmp(cmd, "cut") && (!strcmp(a, "on") || !strcmp(a, "off"))) {
        flap_down = 0;
        atomic_store(&g_cut, !strcmp(a, "on"));
        printf("ok\n");
      } else if (k == 3 && !strcmp(cmd, "flap") && !parse_ms(a, &x) && !parse_ms(b, &y) &&
                 (x > 0) == (y > 0)) {
        flap_down = x, flap_up = y;
        atomic_store(&g_cut, x > 0);
        flap_next = now_ns() + x;
        printf("ok\n");
      } else if (k == 1 && !strcmp(cmd, "stats")) {
        print_stats(dirs, sock);
      } else {
        printf("error %s\n", line);
      }
      fflush(stdout);
      size_t used = (size_t)(nl - line) + 1;
      memmove(line, nl + 1, have - used);
      have -= used;
    }
    if (have == sizeof line - 1) have = 0; /* an overlong line is dropped */
  }
  print_stats(dirs, sock);
  return 0;
}
