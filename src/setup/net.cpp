/*
 * Answers network questions with libcurl transfers and plain sockets. Both transfer functions
 * start from make_easy, which loads libcurl and sets the shared limits, then add their own
 * options, run the transfer and pass a failure through to_error. The bind functions share
 * parse_bind, which accepts numeric addresses only, so they never wait for a name lookup. Handles,
 * header lists and buffers belong to a single call; only the loaded library is shared.
 */
#include "setup/net.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "upstream/curl_api.hpp"

namespace varnhold::setup {

namespace {

// libcurl, loaded at the first check that needs it (the service itself loads it the same way).
const upstream::detail::CurlApi& curl() { return upstream::detail::curl_api(); }

// make_easy calls this before it touches curl(), so a library that cannot be loaded ends as an
// empty handle instead of a call through the table.
bool global_init() { return upstream::detail::load_curl().has_value(); }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Receives the body during a transfer; at most `max` bytes are kept, and 0 keeps none.
struct Sink {
  std::string body;
  std::size_t max = 0;
};

// Reports the full chunk as consumed even when part of it is discarded, because libcurl aborts the
// transfer on a smaller count. With max 10 and 8 bytes held, a chunk of 5 adds 2 and still returns
// 5.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink->body.size() < sink->max) sink->body.append(data, std::min(bytes, sink->max - sink->body.size()));
  return bytes;
}

// Sorts libcurl's codes into the few kinds callers tell apart; a failed proxy lookup counts as
// Resolve too. An empty `detail` falls back to libcurl's general text for the code.
NetError to_error(CURLcode code, const char* detail) {
  NetError error;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: error.kind = NetError::Kind::Resolve; break;
    case CURLE_COULDNT_CONNECT: error.kind = NetError::Kind::Connect; break;
    case CURLE_OPERATION_TIMEDOUT: error.kind = NetError::Kind::Timeout; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: error.kind = NetError::Kind::Tls; break;
    default: error.kind = NetError::Kind::Other;
  }
  // libcurl's detail names hosts and addresses, never request headers.
  error.message = detail && *detail ? detail : curl().easy_strerror(code);
  return error;
}

// Returns an empty handle when libcurl cannot be loaded or gives none, so callers must test it.
// `timeout` should be positive: libcurl reads 0 as no limit on the whole transfer.
Easy make_easy(std::string_view url, std::chrono::milliseconds timeout) {
  if (!global_init()) return Easy{};
  Easy easy(curl().easy_init());
  if (!easy) return easy;
  // libcurl copies string options, so the temporary string may end with this statement.
  curl().easy_setopt(easy.get(), CURLOPT_URL, std::string(url).c_str());
  // Keeps libcurl from using signals for timeouts, which is unsafe when several threads run
  // transfers.
  curl().easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl().easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps a configured URL from reaching libcurl's other schemes, such as file.
  curl().easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned as the answer with its 3xx status, so request headers go to no host but
  // the one asked for.
  curl().easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
  return easy;
}

}  // namespace

std::expected<HttpAnswer, NetError> http_get(const GetRequest& request) {
  Easy easy = make_easy(request.url, request.timeout);
  if (!easy) return std::unexpected(NetError{NetError::Kind::Other, "libcurl could not start a transfer"});
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& header : request.headers) headers.reset(curl().slist_append(headers.release(), header.c_str()));
  // libcurl keeps the pointer and does not copy the list, so `headers` has to outlive the
  // transfer.
  if (headers) curl().easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  if (request.direct) curl().easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  Sink sink{{}, request.max_body};
  curl().easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &write_body);
  curl().easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  // Zeroed so that to_error can tell that libcurl wrote no detail.
  char detail[CURL_ERROR_SIZE] = {};
  curl().easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);
  const CURLcode code = curl().easy_perform(easy.get());
  // CURLE_OK means only that an answer arrived; a 401 or 500 is returned as an HttpAnswer for the
  // caller to judge.
  if (code != CURLE_OK) return std::unexpected(to_error(code, detail));
  HttpAnswer answer;
  curl().easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

std::expected<void, NetError> connect_only(std::string_view url, std::chrono::milliseconds timeout) {
  Easy easy = make_easy(url, timeout);
  if (!easy) return std::unexpected(NetError{NetError::Kind::Other, "libcurl could not start a transfer"});
  // libcurl stops once the connection and any TLS handshake are done, so no HTTP request is sent.
  curl().easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
  char detail[CURL_ERROR_SIZE] = {};
  curl().easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);
  const CURLcode code = curl().easy_perform(easy.get());
  if (code != CURLE_OK) return std::unexpected(to_error(code, detail));
  return {};
}

namespace {

// The socket address of "a.b.c.d:port" or "[v6]:port".
std::optional<std::pair<sockaddr_storage, socklen_t>> parse_bind(std::string_view bind) {
  const auto colon = bind.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(bind.substr(0, colon));
  const std::string port_text(bind.substr(colon + 1));
  // At most five digits, so stoul cannot overflow or throw; "99999" gets through here and is
  // refused by the range check below.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long port = std::stoul(port_text);
  if (port > 65535) return std::nullopt;
  sockaddr_storage storage{};
  // Brackets alone select IPv6. "::1:8080" splits into "::1" and 8080, is tried as IPv4 and is
  // rejected.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    return std::pair{storage, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  return std::pair{storage, static_cast<socklen_t>(sizeof(sockaddr_in))};
}

}  // namespace

// The socket is closed before returning, so success describes this moment and reserves nothing.
// Port 0 passes, since the system then picks a free one.
std::expected<void, std::string> try_bind(std::string_view bind) {
  const auto address = parse_bind(bind);
  if (!address) return std::unexpected(std::string("not an address and port (a.b.c.d:port or [v6]:port)"));
  const int fd = ::socket(address->first.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::expected<void, std::string> result;
  // listen is part of the test because, with SO_REUSEADDR, an address conflict may show up only
  // there. The error text is built before close can change errno.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0 || ::listen(fd, 1) != 0)
    result = std::unexpected(std::string(std::strerror(errno)));
  ::close(fd);
  return result;
}

// Host names do not parse, so "localhost:8080" gives false.
bool is_loopback_bind(std::string_view bind) {
  const auto address = parse_bind(bind);
  if (!address) return false;
  if (address->first.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address->first);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address->first);
  return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
}

}  // namespace varnhold::setup
