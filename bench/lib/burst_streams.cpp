// A burst of streamed requests: opens COUNT HTTP/1.1 connections spread evenly over SPREAD
// seconds, POSTs the same request on each, and reads every answer to its end on one epoll
// loop. Per stream it records the time from its own connect start to the first byte of the
// answer's body (after the head; for a chunked answer the first byte of chunk data) and checks
// the whole body against EXPECTED_FILE byte for byte.
//
// Usage: burst_streams PORT PATH REQUEST_FILE EXPECTED_FILE COUNT SPREAD_SECONDS
// Prints one JSON line: streams, complete (status 200 and exact bytes), failure counts, the
// time to first body byte (median, p90, max, in ms), the open schedule's worst lateness and
// the client's own CPU time, so that a run can show the client kept up. With BURST_DUMP=FILE
// set, it also writes one line per stream: start (ms after the first), request sent, head
// and first body byte (ms after its start, -1 if never), bytes, status, local port, and the
// start in seconds of CLOCK_MONOTONIC (to line it up with a trace of the server).
//
// Built by bench/run with g++ -O2; Linux only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

enum class Phase { Connecting, Head, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Length, Done };

struct Stream {
  int fd = -1;
  Phase phase = Phase::Connecting;
  Clock::time_point start;
  Clock::time_point connected;  // request sent
  Clock::time_point head;       // answer's head complete
  Clock::time_point first_body;
  bool have_first = false;
  int status = 0;
  bool chunked = false;
  std::size_t remaining = 0;  // of the current chunk, or of a content-length body
  std::size_t matched = 0;    // body bytes so far, each equal to the expected one
  bool wrong = false;         // a body byte differed, or more bytes than expected came
  bool failed = false;        // connect, read or framing error, or closed early
  std::string pending;        // head or chunk-size line not yet complete
  int local_port = 0;
};

class Burst {
 public:
  Burst(std::string request, std::string expected) : request_(std::move(request)), expected_(std::move(expected)) {}

  // Body bytes: compared with the expected stream as they come.
  void body(Stream& s, std::string_view data) {
    if (data.empty()) return;
    if (!s.have_first) {
      s.have_first = true;
      s.first_body = Clock::now();
    }
    if (s.matched + data.size() > expected_.size() ||
        std::string_view(expected_).substr(s.matched, data.size()) != data) {
      s.wrong = true;
    }
    s.matched += data.size();
  }

  // Parses one read's bytes; returns false on a framing error.
  bool feed(Stream& s, std::string_view data) {
    while (!data.empty() && s.phase != Phase::Done) {
      switch (s.phase) {
        case Phase::Head: {
          s.pending.append(data);
          data = {};
          auto end = s.pending.find("\r\n\r\n");
          if (end == std::string::npos) break;
          s.head = Clock::now();
          if (!parse_head(s, std::string_view(s.pending).substr(0, end))) return false;
          std::string rest = s.pending.substr(end + 4);
          s.pending.clear();
          if (!rest.empty() && !feed(s, rest)) return false;
          break;
        }
        case Phase::ChunkSize:
        case Phase::Trailer: {
          auto nl = data.find('\n');
          s.pending.append(data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1));
          if (nl == std::string_view::npos) {
            data = {};
            break;
          }
          data.remove_prefix(nl + 1);
          std::string line = s.pending;
          s.pending.clear();
          if (s.phase == Phase::Trailer) {
            if (line == "\r\n") s.phase = Phase::Done;
            break;
          }
          char* end = nullptr;
          unsigned long size = std::strtoul(line.c_str(), &end, 16);
          if (end == line.c_str()) return false;
          if (size == 0) {
            s.phase = Phase::Trailer;
          } else {
            s.remaining = size;
            s.phase = Phase::ChunkData;
          }
          break;
        }
        case Phase::ChunkData: {
          std::size_t n = std::min(s.remaining, data.size());
          body(s, data.substr(0, n));
          data.remove_prefix(n);
          s.remaining -= n;
          if (s.remaining == 0) {
            s.phase = Phase::ChunkDataEnd;
            s.remaining = 2;
          }
          break;
        }
        case Phase::ChunkDataEnd: {
          std::size_t n = std::min(s.remaining, data.size());
          data.remove_prefix(n);
          s.remaining -= n;
          if (s.remaining == 0) s.phase = Phase::ChunkSize;
          break;
        }
        case Phase::Length: {
          std::size_t n = std::min(s.remaining, data.size());
          body(s, data.substr(0, n));
          data.remove_prefix(n);
          s.remaining -= n;
          if (s.remaining == 0) s.phase = Phase::Done;
          break;
        }
        case Phase::Connecting:
        case Phase::Done:
          return false;
      }
    }
    return data.empty();
  }

  const std::string& request() const { return request_; }
  const std::string& expected() const { return expected_; }

 private:
  static bool parse_head(Stream& s, std::string_view head) {
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) return false;
    s.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    bool have_length = false;
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line(head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2));
      pos = next;
      std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
      if (line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos) s.chunked = true;
      if (line.starts_with("content-length:")) {
        have_length = true;
        s.remaining = std::strtoull(line.c_str() + 15, nullptr, 10);
      }
    }
    if (s.chunked) {
      s.phase = Phase::ChunkSize;
    } else if (have_length) {
      s.phase = s.remaining == 0 ? Phase::Done : Phase::Length;
    } else {
      return false;  // this client reads framed answers only
    }
    return true;
  }

  std::string request_;
  std::string expected_;
};

double percentile(std::vector<double> sorted, double q) {
  if (sorted.empty()) return -1;
  std::size_t index = static_cast<std::size_t>(q / 100.0 * static_cast<double>(sorted.size()) + 0.5);
  index = std::min(sorted.size() - 1, index == 0 ? 0 : index - 1);
  return sorted[index];
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT PATH REQUEST_FILE EXPECTED_FILE COUNT SPREAD_SECONDS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const std::string payload = read_file(argv[3]);
  const std::size_t count = std::strtoul(argv[5], nullptr, 10);
  const double spread = std::strtod(argv[6], nullptr);
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: " +
                        std::to_string(payload.size()) + "\r\n\r\n" + payload;
  Burst burst(std::move(request), read_file(argv[4]));

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Stream> streams(count);
  std::size_t opened = 0, finished = 0;
  double worst_late_ms = 0;
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  const auto interval = std::chrono::duration<double>(count > 1 ? spread / static_cast<double>(count - 1) : 0.0);
  const auto give_up = t0 + std::chrono::seconds(120);
  std::vector<char> buffer(1 << 16);
  epoll_event events[256];

  auto finish = [&](Stream& s, bool failed) {
    if (failed) s.failed = true;
    s.phase = Phase::Done;
    epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
    close(s.fd);
    ++finished;
  };

  while (finished < count && Clock::now() < give_up) {
    // Opens every stream whose time has come.
    auto now = Clock::now();
    while (opened < count) {
      auto due = t0 + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(opened));
      if (due > now) break;
      Stream& s = streams[opened];
      s.start = Clock::now();
      worst_late_ms = std::max(worst_late_ms, ms_between(due, s.start));
      s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLIN;
      ev.data.u64 = opened;
      epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
      if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        finish(s, true);
      }
      ++opened;
    }
    int timeout_ms = 100;
    if (opened < count) {
      auto due = t0 + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(opened));
      timeout_ms = static_cast<int>(std::max(0.0, ms_between(Clock::now(), due)));
    }
    int n = epoll_wait(ep, events, 256, timeout_ms);
    for (int i = 0; i < n; ++i) {
      Stream& s = streams[events[i].data.u64];
      if (s.phase == Phase::Done) continue;
      if (s.phase == Phase::Connecting) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
          finish(s, true);
          continue;
        }
        if (!(events[i].events & EPOLLOUT)) continue;
        // The request is small: one send takes it whole on a fresh socket.
        const std::string& request = burst.request();
        if (send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          finish(s, true);
          continue;
        }
        s.phase = Phase::Head;
        s.connected = Clock::now();
        sockaddr_in local{};
        socklen_t local_len = sizeof local;
        if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) s.local_port = ntohs(local.sin_port);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = events[i].data.u64;
        epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        continue;
      }
      ssize_t got = recv(s.fd, buffer.data(), buffer.size(), 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        finish(s, true);  // closed or failed before the answer's end
        continue;
      }
      if (!burst.feed(s, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
        finish(s, true);
        continue;
      }
      if (s.phase == Phase::Done) finish(s, false);
    }
  }
  const double seconds = ms_between(t0, Clock::now()) / 1000.0;
  const double cpu = cpu_seconds() - cpu0;

  std::size_t complete = 0, wrong = 0, failed = 0, bad_status = 0, unfinished = 0;
  std::vector<double> ttfb;
  for (auto& s : streams) {
    if (s.phase != Phase::Done) {
      ++unfinished;
      continue;
    }
    if (s.failed) ++failed;
    if (s.status != 200) ++bad_status;
    const bool exact = !s.wrong && s.matched == burst.expected().size();
    if (!exact) ++wrong;
    if (!s.failed && s.status == 200 && exact) ++complete;
    if (s.have_first) ttfb.push_back(ms_between(s.start, s.first_body));
  }
  std::sort(ttfb.begin(), ttfb.end());
  if (const char* dump = std::getenv("BURST_DUMP")) {
    if (FILE* out = std::fopen(dump, "w")) {
      auto since = [](const Stream& s, Clock::time_point t) {
        return t == Clock::time_point{} ? -1.0 : ms_between(s.start, t);
      };
      for (auto& s : streams) {
        const double since_boot = std::chrono::duration<double>(s.start.time_since_epoch()).count();
        std::fprintf(out, "%.3f\t%.3f\t%.3f\t%.3f\t%zu\t%d\t%d\t%.6f\n", ms_between(t0, s.start),
                     since(s, s.connected), since(s, s.head), s.have_first ? ms_between(s.start, s.first_body) : -1.0,
                     s.matched, s.status, s.local_port, since_boot);
      }
      std::fclose(out);
    }
  }
  std::printf(
      "{\"streams\":%zu,\"complete\":%zu,\"wrong_bytes\":%zu,\"failed\":%zu,\"bad_status\":%zu,"
      "\"unfinished\":%zu,\"ttfb_median_ms\":%.3f,\"ttfb_p90_ms\":%.3f,\"ttfb_max_ms\":%.3f,"
      "\"open_late_max_ms\":%.3f,\"seconds\":%.3f,\"client_cpu_s\":%.3f}\n",
      count, complete, wrong, failed, bad_status, unfinished, percentile(ttfb, 50), percentile(ttfb, 90),
      ttfb.empty() ? -1.0 : ttfb.back(), worst_late_ms, seconds, cpu);
  return 0;
}
