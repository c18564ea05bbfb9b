/*
 * Small steps for handling a chat request: reading the client's credential and bypass headers,
 * building the upstream or local request, running the transfer and reading the usage out of an
 * answer. Authorization is chosen first and then handed to remote_request, while local_request
 * sends none. A transfer is started by send_request, which returns once the headers are in; its
 * body is then read by read_body. Both cancel the transfer if the client goes away while they
 * wait.
 */
#include "proxy/chat_common.hpp"

#include <rapidjson/document.h>

namespace varnhold::proxy {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up compare as large values and are
// rejected. An empty value passes.
bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return false;
  return true;
}

}  // namespace

std::optional<std::string> client_authorization(const http::Headers& headers) {
  auto value = http::find_header(headers, "authorization");
  // A value with other bytes is treated as if the header were absent, so the request is not
  // refused for it.
  if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
  return std::string(*value);
}

bool bypass_requested(const http::Headers& headers) {
  auto value = http::find_header(headers, "x-varnhold-bypass");
  // The exact length is checked first because the loop reads four characters by index. "TRUE" and
  // "True" pass; "true " has five characters and does not.
  if (!value || value->size() != 4 || !visible_ascii_or_tab(*value)) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

Authorization choose_authorization(const config::UpstreamSelection& selection,
                                   const std::optional<std::string>& client_auth) {
  // The configured key wins over the client's header. The second member records which source was
  // used.
  if (selection.api_key) return {"Bearer " + *selection.api_key, "upstream-config"};
  if (client_auth) return {*client_auth, "client-passthrough"};
  return {std::nullopt, "none"};
}

upstream::Request remote_request(const config::UpstreamSelection& selection, const Authorization& auth,
                               std::string body) {
  upstream::Request request{selection.url + "/chat/completions", {}, std::move(body)};
  request.headers.emplace_back("content-type", "application/json");
  if (auth.header) request.headers.emplace_back("authorization", *auth.header);
  if (selection.user_agent) request.headers.emplace_back("user-agent", *selection.user_agent);
  return request;
}

upstream::Request local_request(const std::string& url, std::string body) {
  upstream::Request request{url, {}, std::move(body)};
  request.headers.emplace_back("content-type", "application/json");
  return request;
}

std::optional<Usage> usage_from_body(std::string_view body) {
  rapidjson::Document doc;
  // The iterative parser keeps deep nesting off the call stack, and parsing stops after the first
  // complete value, so trailing text is no error.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag>(body.data(), body.size());
  // Nothing is returned only for a body that does not parse. Valid JSON without usable counts
  // gives a Usage with those fields untouched; a negative or fractional count is skipped.
  if (doc.HasParseError()) return std::nullopt;
  Usage usage;
  if (doc.IsObject()) {
    auto u = doc.FindMember("usage");
    if (u != doc.MemberEnd() && u->value.IsObject()) {
      auto p = u->value.FindMember("prompt_tokens");
      if (p != u->value.MemberEnd() && p->value.IsUint64()) usage.prompt = p->value.GetUint64();
      auto c = u->value.FindMember("completion_tokens");
      if (c != u->value.MemberEnd() && c->value.IsUint64()) usage.completion = c->value.GetUint64();
    }
  }
  return usage;
}

std::uint64_t approximate_body_size(const std::vector<wire::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += m.content.text_size();
  return total;
}

float elapsed_seconds(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

http::Response json_response(unsigned status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.emplace_back("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

boost::asio::awaitable<std::expected<std::unique_ptr<upstream::Transfer>, upstream::Error>> send_request(
    const ChatContext& ctx, upstream::Request& request) {
  auto transfer = ctx.state.client->start(std::move(request));
  upstream::Transfer* raw = transfer.get();
  // Declared after the transfer, so it is destroyed first and its callback cannot outlive the
  // pointer it holds. It ends with this call, which is why read_body subscribes again.
  http::GoneSubscription cancel_on_gone(ctx.gone, [raw] { raw->cancel(); });
  auto head = co_await transfer->wait_headers();
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return std::move(transfer);
}

boost::asio::awaitable<std::expected<std::string, upstream::Error>> read_body(const ChatContext& ctx,
                                                                          upstream::Transfer& transfer) {
  upstream::Transfer* raw = &transfer;
  http::GoneSubscription cancel_on_gone(ctx.gone, [raw] { raw->cancel(); });
  co_return co_await transfer.read_all();
}

Error client_gone_error() { return Error::upstream("client went away"); }

}  // namespace varnhold::proxy
