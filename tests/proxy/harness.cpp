/*
 * Runs a real proxy inside the test process and talks to it over loopback with curl. A server is
 * built from YAML text, listens on a free port and serves from its own worker threads until it is
 * destroyed. Requests go through one blocking function that returns status, headers, body and
 * error text together, and reading the stats uses that same path. Log lines are collected through
 * a process-wide sink, which worker threads write to while the test reads, so a mutex guards them.
 */
#include "proxy/harness.hpp"

#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <stdexcept>

#include "http/listener.hpp"

namespace varnhold::testing {

// Lowers the level to Trace so that debug lines are captured too. The sink holds a pointer to this
// object, so the object has to outlive the servers that log into it.
LogCapture::LogCapture() {
  log::set_level(log::Level::Trace);
  log::set_test_sink([this](log::Level level, std::string_view, std::string_view message) {
    // Indexed by the level's numeric value, so the order has to follow the enum.
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(kNames[static_cast<int>(level)]) + " " + std::string(message));
  });
}

LogCapture::~LogCapture() {
  log::set_test_sink(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Searches a copy taken under the lock, so threads that log are not held up by the search.
std::vector<std::string> LogCapture::matching(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// Polls every 10 ms. With a timeout of zero it returns false without looking.
bool LogCapture::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!matching(needle).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TestServer::TestServer(std::string_view yaml) {
  auto config = config::Config::from_yaml(yaml);
  if (!config) throw std::runtime_error("test configuration: " + config.error().message());
  auto state = proxy::State::create(std::move(*config), workers_.executors());
  if (!state) throw std::runtime_error("test state: " + state.error().message());
  routes_ = std::make_shared<proxy::Routes>(std::move(*state));
  using boost::asio::ip::tcp;
  // Port 0 lets the system pick a free port, so several servers and test processes can run at
  // once; the number is read back below.
  acceptor_ = std::make_unique<tcp::acceptor>(workers_.front(),
                                              tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor_->local_endpoint().port();
  // Queued before the workers start. The coroutine uses the acceptor by reference, so the acceptor
  // must stay alive while they run.
  boost::asio::co_spawn(workers_.front(),
                        http::serve(*acceptor_, routes_, {}, workers_.executors()),
                        boost::asio::detached);
  workers_.start();
}

TestServer::~TestServer() {
  // The threads must be finished before the acceptor and routes they use are destroyed.
  workers_.stop();
  workers_.join();
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string TestServer::stats() const {
  return http(url("/stats"), {}, HttpOptions{.method = "GET"}).body;
}

// Stored names are in lower case, so ask in lower case. The first of several equal names wins.
std::optional<std::string> HttpResult::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

namespace {

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* result = static_cast<HttpResult*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) result->headers.clear();  // a new response head (after 1xx)
  // The status line and the closing blank line have no colon and are skipped. "Retry-After: 2" is
  // stored as "retry-after" and "2".
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    result->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

}  // namespace

HttpResult http(const std::string& url, std::string_view body, const HttpOptions& options) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  // An empty value removes curl's own Expect header, so large bodies are sent without first
  // waiting for a 100 answer.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // dot segments reach the proxy as written
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  if (options.method != "GET" || !body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // The explicit size is needed because a string_view may lack a terminating zero and the body
    // may contain one. curl does not copy the bytes, which stay valid until the call returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (options.method == "GET" && body.empty()) curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Speaks HTTP/2 from the first byte over plain TCP, with no upgrade step.
  if (options.http2) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) result.error = error[0] ? error : curl_easy_strerror(rc);
  // Stays 0 if no response head arrived. After a timeout in mid-body, the status and the partial
  // body are there along with the error.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

// Pastes both texts into the JSON without escaping, so they must not contain quotes, backslashes
// or control characters.
std::string chat_body(std::string_view model, std::string_view text, bool stream) {
  std::string body = R"({"model":")" + std::string(model) + R"(","messages":[{"role":"user","content":")" +
                     std::string(text) + R"("}])";
  if (stream) body += R"(,"stream":true)";
  body += "}";
  return body;
}

}  // namespace varnhold::testing
