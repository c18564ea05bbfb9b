// The SSE tap: usage found in event streams however they are cut into chunks,
// where it is recorded, the end and error lines, and the body adapter around an
// upstream transfer (pass-through, end, error, client gone).

#include "proxy/sse_tap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace varnhold::proxy {
namespace {

using ::testing::ContainsRegex;
using ::testing::IsEmpty;

// Collects the lines the server component writes while a test runs.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, and there is one sink for the whole process. A second
  // capture alive at the same time would replace the first, so tests create them one after
  // another.
  LogCapture() {
    log::set_level(log::Level::Info);
    log::set_test_sink([this](log::Level level, std::string_view component, std::string_view message) {
      // Other components may log during a test; dropping their lines lets the tests count exactly.
      if (component != log::kServer) return;
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(message)});
    });
  }
  // Removes the sink before the members go, so that no later log call writes into a destroyed
  // vector.
  ~LogCapture() { log::set_test_sink(nullptr); }

  struct Line {
    log::Level level;
    std::string text;
  };
  // Returns a copy made under the lock, so a test can inspect it while logging goes on.
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Copies everything in one read, so that the checks of one test see a single consistent state.
Stats snapshot(const SharedStats& stats) {
  return stats.read([](const Stats& s) { return s; });
}

// ---------------------------------------------------------------------------
// Scanning, over many ways of cutting the same stream into chunks.

using Chunks = std::vector<std::string>;

// Tokens expected in the stream sections; 0/0 means nothing recorded.
struct Usage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
};

// The ways a stream is cut: whole, byte by byte, at every single position, and
// at every pair of positions for short streams.
std::vector<Chunks> chunkings(const std::string& stream) {
  std::vector<Chunks> out;
  out.push_back({stream});
  Chunks bytes;
  // Builds a string of one character for each byte, so even a line feed, or the two halves of a CR
  // LF, arrive alone.
  for (char c : stream) bytes.emplace_back(1, c);
  out.push_back(bytes);
  for (std::size_t i = 1; i < stream.size(); ++i) out.push_back({stream.substr(0, i), stream.substr(i)});
  // The number of pairs grows with the square of the length: 160 bytes already give 159 × 158 / 2
  // = 12,561 cuts into three. Longer streams make do with the single cuts.
  if (stream.size() <= 160) {
    for (std::size_t i = 1; i < stream.size(); ++i) {
      for (std::size_t j = i + 1; j < stream.size(); ++j) {
        out.push_back({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)});
      }
    }
  }
  return out;
}

struct ScanCase {
  // Becomes part of the gtest name, so it must be unique and made of letters and digits.
  const char* name;
  std::string stream;
  Usage expected;
};

// Takes text and not numbers, so that a case can put 12.0, null or a quoted "12" where a count
// belongs.
std::string usage_json(const std::string& prompt, const std::string& completion) {
  return R"({"usage":{"prompt_tokens":)" + prompt + R"(,"completion_tokens":)" + completion + "}}";
}

// Has to stay above kScanCases: both are built at start-up in the order written, and the table
// copies this string.
const std::string kUsage = usage_json("12", "34");

// An expected {} is 0/0, nothing recorded. A usage object counts as a whole or not at all: a
// missing, negative, fractional or quoted count discards the other one too. The largest 64-bit
// value is accepted and one more is not. A line counts once its line feed has come, so in
// NoFinalLineFeedAfterCounted the 100/100 is left out. Events add up: in SeveralEventsAdd 12 + 1 =
// 13 and 34 + 2 = 36. The zero byte in NulAfterJson must not end the line early, or the text
// before it would pass as valid.
const ScanCase kScanCases[] = {
    {"DataSpaceJson", "data: " + kUsage + "\n\n", {12, 34}},
    {"DataWithoutSpace", "data:" + kUsage + "\n", {12, 34}},
    {"FurtherBlanksStay", "data:   " + kUsage + "\n", {12, 34}},
    {"CrLf", "data: " + kUsage + "\r\n\r\n", {12, 34}},
    {"UpperCaseDataIgnored", "Data: " + kUsage + "\n", {}},
    {"BlankBeforeDataIgnored", " data: " + kUsage + "\n", {}},
    {"OtherFieldsIgnored", "event: usage\nid: " + kUsage + "\n: " + kUsage + "\n\n", {}},
    {"Done", "data: [DONE]\n\ndata: [DONE]\r\n", {}},
    {"BothZero", "data: " + usage_json("0", "0") + "\n", {}},
    {"OneZeroCounts", "data: " + usage_json("0", "5") + "\n", {0, 5}},
    {"OnlyPrompt",
     R"(data: {"usage":{"prompt_tokens":12}})"
     "\n",
     {}},
    {"Fraction", "data: " + usage_json("12.0", "34") + "\n", {}},
    {"Exponent", "data: " + usage_json("12", "1e2") + "\n", {}},
    {"Negative", "data: " + usage_json("-12", "34") + "\n", {}},
    {"String", "data: " + usage_json("\"12\"", "34") + "\n", {}},
    {"Null", "data: " + usage_json("null", "34") + "\n", {}},
    {"PastU64", "data: " + usage_json("18446744073709551616", "1") + "\n", {}},
    {"U64Max", "data: " + usage_json("18446744073709551615", "1") + "\n", {18446744073709551615ull, 1}},
    {"UsageNotObject",
     R"(data: {"usage":[12,34]})"
     "\n",
     {}},
    {"NotJson", "data: {\"usage\": \n", {}},
    {"TrailingGarbage", "data: " + kUsage + " x\n", {}},
    {"InvalidUtf8", "data: {\"x\":\"\xff\",\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n", {}},
    {"EscapedKey",
     R"(data: {"us\u0061ge":{"prompt_tokens":7,"completion_tokens":3}})"
     "\n",
     {7, 3}},
    {"RepeatedKeyLastWins",
     R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":{"prompt_tokens":7,"completion_tokens":3}})"
     "\n",
     {7, 3}},
    {"UsageOnlyAtTheTop",
     R"(data: {"choices":[{"usage":{"prompt_tokens":1,"completion_tokens":2}}]})"
     "\n",
     {}},
    {"UsageReplacedByNull",
     "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"usage\":null}\n",
     {}},
    {"NulAfterJson", "data: " + kUsage + std::string(1, '\0') + "x\n", {}},
    {"NoFinalLineFeed", "data: " + kUsage, {}},
    {"NoFinalLineFeedAfterCounted", "data: " + kUsage + "\ndata: " + usage_json("100", "100"), {12, 34}},
    {"SeveralEventsAdd", "data: " + kUsage + "\n\ndata:" + usage_json("1", "2") + "\r\n", {13, 36}},
    {"RealisticStream",
     "data: "
     "{\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
     "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"usage\\n line\"}}],"
     "\"usage\":null}\n\n"
     "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":4,"
     "\"total_tokens\":13}}\n\n"
     "data: [DONE]\n\n",
     {9, 4}},
};

// gtest finds this by its name and uses it to print the parameter; otherwise it would dump the raw
// bytes of the struct.
void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << c.name;
}

class SseTapScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SseTapScanTest, SameResultForEveryChunking) {
  const ScanCase& c = GetParam();
  for (const Chunks& chunks : chunkings(c.stream)) {
    // New statistics and a new tap for every cut, since counts would otherwise add up from one cut
    // to the next.
    auto stats = std::make_shared<SharedStats>();
    SseTap tap(stats, "m", false);
    for (const auto& chunk : chunks) tap.on_chunk(chunk);
    const Stats s = snapshot(*stats);
    // Names the failing cut by its number of chunks and the size of the first, which pins down a
    // cut into two.
    SCOPED_TRACE(::testing::Message() << chunks.size() << " chunks, first " << chunks.front().size());
    // The byte count covers the whole stream, including lines that are ignored or lack their line
    // feed. The checks are fatal so that a fault stops at the first bad cut instead of being
    // reported thousands of times.
    ASSERT_EQ(tap.bytes(), c.stream.size());
    ASSERT_EQ(s.remote_stream_input_tokens, c.expected.prompt);
    ASSERT_EQ(s.remote_stream_output_tokens, c.expected.completion);
    // A usage of 0/0 must not even create an entry for the model.
    const bool recorded = c.expected.prompt != 0 || c.expected.completion != 0;
    ASSERT_EQ(s.per_model.contains("m"), recorded);
  }
}

// The generator turns the case name into the test name, so that a single stream can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(Streams, SseTapScanTest, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A usage line whose total length, without its line feed, is `length` bytes.
std::string usage_line_of_length(std::size_t length) {
  // The padding goes between the inner and the outer closing brace, where JSON allows blanks, so
  // the line stays valid at any length. The head has 56 bytes, so a length of 65536 takes 65479
  // blanks and the final brace. `length` must be at least 57, or the unsigned subtraction wraps
  // around.
  std::string head = "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6}";
  std::string line = head + std::string(length - head.size() - 1, ' ') + "}";
  return line;
}

// The bound applies to the bytes waiting for a line feed across chunks.
TEST(SseTapLongLine, UnterminatedLineBound) {
  struct Case {
    const char* name;
    Chunks chunks;
    Usage expected;
  };
  // The bound is 65536 bytes including "data: " but without the line feed; the second line is one
  // byte over.
  const std::string kept = usage_line_of_length(65536);
  const std::string dropped = usage_line_of_length(65537);
  // In the first case 100 + 65436 bytes are waiting when the line feed arrives, exactly the bound,
  // and the usage counts. In the second the same wait reaches 65537, the bytes are dropped, and
  // the line feed then ends an empty line. In TailOfDroppedLineSkipped the remainder begins with
  // "x", so the usage inside it is passed over and the next line supplies the 1/1.
  const Case cases[] = {
      {"ExactlyAtBoundKept", {kept.substr(0, 100), kept.substr(100), "\n"}, {5, 6}},
      {"OverBoundDropped", {dropped.substr(0, 100), dropped.substr(100), "\n"}, {}},
      // The rest of a dropped line is scanned as a line of its own.
      {"TailOfDroppedLineSkipped",
       {"data: " + std::string(65537, 'x'), "x data: " + kUsage + "\n",
        "data: " + usage_json("1", "1") + "\n"},
       {1, 1}},
      {"TailStartingWithDataCounted", {std::string(65537, 'x'), "data: " + kUsage + "\n"}, {12, 34}},
      // A long line inside one chunk is never buffered, so no bound applies.
      {"LongCompleteLineInOneChunk", {dropped + "\n"}, {5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = std::make_shared<SharedStats>();
    SseTap tap(stats, "m", false);
    std::uint64_t total = 0;
    for (const auto& chunk : c.chunks) {
      tap.on_chunk(chunk);
      total += chunk.size();
    }
    const Stats s = snapshot(*stats);
    EXPECT_EQ(tap.bytes(), total);
    EXPECT_EQ(s.remote_stream_input_tokens, c.expected.prompt);
    EXPECT_EQ(s.remote_stream_output_tokens, c.expected.completion);
  }
}

TEST(SseTapLongLine, DeepNestingIsSkippedWithoutExhaustingTheStack) {
  const std::size_t depth = 100000;
  // Valid JSON with 100,000 nested arrays where an object is expected. A parser that calls itself
  // for each level could run out of stack here.
  const std::string line = "data: {\"usage\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
  auto stats = std::make_shared<SharedStats>();
  SseTap tap(stats, "m", false);
  // Only these 1000 bytes wait for the line feed, which the second chunk brings. The line is
  // therefore not dropped for its length and really reaches the parser.
  tap.on_chunk(line.substr(0, 1000));
  tap.on_chunk(line.substr(1000));
  // A normal event afterwards shows that the tap goes on working once it has skipped the deep
  // line.
  tap.on_chunk("data: " + kUsage + "\n");
  EXPECT_EQ(snapshot(*stats).remote_stream_input_tokens, 12u);
}

// ---------------------------------------------------------------------------
// Where usage and errors are recorded, and the lines logged.

TEST(SseTapRecording, LocalAndRemoteSectionsAndModelEntry) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "remote");
    auto stats = std::make_shared<SharedStats>();
    // An entry for another model, there to show that recording for "qwen" leaves it alone.
    stats->update([](Stats& s) { s.entry("other").input_tokens = 100; });
    SseTap tap(stats, "qwen", local);
    tap.on_chunk("data: " + kUsage + "\n\ndata: " + usage_json("1", "2") + "\n");
    const Stats s = snapshot(*stats);
    // Both events are added together: 12 + 1 prompt and 34 + 2 completion tokens.
    EXPECT_EQ(local ? s.llm_stream_input_tokens : s.remote_stream_input_tokens, 13u);
    EXPECT_EQ(local ? s.llm_stream_output_tokens : s.remote_stream_output_tokens, 36u);
    // The section of the other side must stay at zero, or the same tokens would be counted twice
    // in a total.
    EXPECT_EQ(local ? s.remote_stream_input_tokens : s.llm_stream_input_tokens, 0u);
    EXPECT_EQ(local ? s.remote_stream_output_tokens : s.llm_stream_output_tokens, 0u);
    // The tap never counts requests.
    EXPECT_EQ(s.per_model.at("qwen"), (ModelStats{0, 13, 36, 0}));
    EXPECT_EQ(s.per_model.at("other").input_tokens, 100u);
    EXPECT_EQ(s.remote_stream_requests + s.llm_stream_requests + s.remote_requests + s.llm_requests, 0u);
  }
}

TEST(SseTapRecording, EndLineCountsEveryByteAndIgnoresTheUnterminatedTail) {
  LogCapture capture;
  auto stats = std::make_shared<SharedStats>();
  SseTap tap(stats, "gpt-4o", false);
  tap.on_chunk("data: {\"a\":1}\n\n");
  tap.on_chunk("data: " + kUsage);  // no line feed before the end
  tap.on_end();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  // The first chunk has 15 bytes: 6 for "data: ", 7 for the object and 2 line feeds. The second
  // has 6 plus the usage text, and it counts although its line was never finished.
  const std::string bytes = std::to_string(15 + 6 + kUsage.size());
  EXPECT_THAT(
      lines[0].text,
      ContainsRegex("^Stream complete \\(model=gpt-4o elapsed=[0-9]+\\.[0-9]s bytes=" + bytes + "\\)$"));
  // The unfinished line held a valid usage, yet on_end() must not scan it, so no model entry
  // appears.
  EXPECT_EQ(snapshot(*stats).per_model.size(), 0u);
}

TEST(SseTapRecording, ErrorLineAndMidErrorCountForLocalAndRemote) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "remote");
    LogCapture capture;
    auto stats = std::make_shared<SharedStats>();
    SseTap tap(stats, "m", local);
    // Eight bytes, the number that the error line has to report.
    tap.on_chunk("data: x\n");
    upstream::Error error;
    error.message = "Operation timed out after 1001 milliseconds with 8 bytes received";
    error.causes = {"Timeout was reached"};
    error.timeout = true;
    error.body = true;
    error.code = 28;
    tap.on_error(error);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    // Checks the line up to the colon. The next check compares the rest with error_chain(), so the
    // wording of an error is not repeated here.
    EXPECT_THAT(lines[0].text,
                ContainsRegex("^Stream mid-response disconnect \\(model=m elapsed=[0-9]+\\.[0-9]s bytes=8 "
                              "connect=false timeout=true\\): "));
    EXPECT_TRUE(lines[0].text.ends_with("): " + upstream::error_chain(error)));
    const Stats s = snapshot(*stats);
    // One counter serves local and remote streams alike, unlike the token counts. An error makes
    // no entry for the model.
    EXPECT_EQ(s.stream_mid_errors, 1u);
    EXPECT_EQ(s.per_model.size(), 0u);
  }
}

// ---------------------------------------------------------------------------
// The body adapter around a transfer.

using ChunkResult = std::expected<std::optional<std::string>, upstream::Error>;

// Carries the cancelled mark and no other flag; the tap has to tell it from a real failure by that
// mark.
upstream::Error cancelled_error() {
  upstream::Error e;
  e.message = "Transfer cancelled";
  e.cancelled = true;
  return e;
}

// A failure after the answer had begun, hence `body`. It is not marked as cancelled, so the tap
// reports it unless the client is known to be gone.
upstream::Error connection_lost() {
  upstream::Error e;
  e.message = "Transferred a partial file";
  e.causes = {"Connection reset by peer"};
  e.body = true;
  e.code = 18;
  return e;
}

// A transfer that hands out scripted chunk results; when the script runs dry it
// waits until cancelled and then fails as cancelled. Its cancel() is thread-safe like the real one.
class ScriptedTransfer final : public upstream::Transfer {
 public:
  // Shared between the test and the transfer, because the stream owns the transfer and may destroy
  // it before the test looks at the results.
  struct Probe {
    std::atomic<int> cancels{0};
    std::atomic<bool> destroyed{false};
    std::vector<const char*> handed_out;  // buffer addresses of the chunks given
  };

  ScriptedTransfer(boost::asio::io_context& io, std::deque<ChunkResult> script, std::shared_ptr<Probe> probe)
      : io_(io), timer_(io), script_(std::move(script)), probe_(std::move(probe)) {}
  ~ScriptedTransfer() override { probe_->destroyed = true; }

  boost::asio::awaitable<std::expected<void, upstream::Error>> wait_headers() override {
    co_return std::expected<void, upstream::Error>();
  }
  unsigned status() const override { return 200; }
  const upstream::Headers& headers() const override { return headers_; }
  boost::asio::awaitable<std::expected<std::string, upstream::Error>> read_all() override { co_return ""; }

  // A string is a chunk, an empty optional is the regular end, and an unexpected value is a
  // failure. Results are handed out in script order, even after a cancel.
  boost::asio::awaitable<ChunkResult> next_chunk() override {
    if (script_.empty()) {
      // A cancel that ran before this pull has already used up its timer_.cancel(). Without this
      // check the wait below would begin afterwards and not end.
      if (!cancelled_) {
        // The latest possible time, so the timer does not run out by itself and the cancel is what
        // ends the wait. The redirected error code turns that into a normal return instead of an
        // exception.
        timer_.expires_at(boost::asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
      co_return std::unexpected(cancelled_error());
    }
    ChunkResult r = std::move(script_.front());
    script_.pop_front();
    // Notes where the characters are stored before the result is moved out. Moving a long string
    // hands over its heap buffer, so the address stays the same all the way unless someone copies.
    if (r && *r) probe_->handed_out.push_back((*r)->data());
    co_return r;
  }

  std::size_t queued_peak() const override { return 0; }

  void cancel() override {
    // Counted at once on the caller's thread, so a test can check it without running the
    // io_context.
    ++probe_->cancels;
    // The flag and the timer belong to the io_context's thread, so the rest is posted there. The
    // transfer may be destroyed before the posted work runs; that is why the probe is captured by
    // value and asked first, before any member is touched.
    boost::asio::post(io_, [this, probe = probe_] {
      if (probe->destroyed) return;
      cancelled_ = true;
      timer_.cancel();
    });
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  std::deque<ChunkResult> script_;
  std::shared_ptr<Probe> probe_;
  upstream::Headers headers_;
  bool cancelled_ = false;
};

class SseTapStreamTest : public ::testing::Test {
 protected:
  // Hands the transfer over to the stream and uses whatever gone_ holds at this moment, so a test
  // that wants another signal must replace it before the call.
  std::unique_ptr<SseTapStream> make(std::deque<ChunkResult> script) {
    return SseTapStream::create(std::make_unique<ScriptedTransfer>(io_, std::move(script), probe_), stats_,
                                "m", false, gone_);
  }

  // Pulls until End or Error, as the transport does.
  std::vector<http::BodyEvent> drain(SseTapStream& stream) {
    std::vector<http::BodyEvent> events;
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          for (;;) {
            events.push_back(co_await stream.next());
            // End and Error are both final: the stream must not be pulled again after either.
            if (events.back().kind != http::BodyEvent::Kind::Data) co_return;
          }
        },
        boost::asio::detached);
    // Returns once the coroutine is done; the 10 s only matter if a pull hangs.
    io_.run_for(std::chrono::seconds(10));
    // An io_context that has run out of work is stopped, and a later run would return at once
    // without this.
    io_.restart();
    return events;
  }

  LogCapture capture_;
  boost::asio::io_context io_;
  std::shared_ptr<SharedStats> stats_ = std::make_shared<SharedStats>();
  std::shared_ptr<http::ClientGone> gone_ = std::make_shared<http::ClientGone>();
  std::shared_ptr<ScriptedTransfer::Probe> probe_ = std::make_shared<ScriptedTransfer::Probe>();
};

TEST_F(SseTapStreamTest, PassesChunksThroughUnchangedAndEnds) {
  // Long on purpose. Short strings are stored inside the string object, where a move changes the
  // address, and the buffer comparison below would fail.
  const std::string first =
      "data: {\"choices\":[{\"delta\":{\"content\":\"hello there, a long enough text\"}}]}\n";
  // Starts with the line feed that completes the first event's blank line, so an event boundary
  // falls across two chunks.
  const std::string second = "\ndata: " + kUsage + "\r\n\r\ndata: [DONE]\n\n";
  // The empty optional at the end of the script is the regular end of the transfer.
  auto stream = make({first, second, std::optional<std::string>()});
  const auto events = drain(*stream);

  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, http::BodyEvent::Kind::Data);
  EXPECT_EQ(events[0].data, first);
  EXPECT_EQ(events[1].data, second);
  EXPECT_EQ(events[2].kind, http::BodyEvent::Kind::End);
  // Moved through, not copied: the buffers are the ones the transfer handed out.
  ASSERT_EQ(probe_->handed_out.size(), 2u);
  EXPECT_EQ(events[0].data.data(), probe_->handed_out[0]);
  EXPECT_EQ(events[1].data.data(), probe_->handed_out[1]);

  EXPECT_EQ(stream->bytes(), first.size() + second.size());
  EXPECT_EQ(snapshot(*stats_).remote_stream_input_tokens, 12u);
  const auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].text, ContainsRegex("^Stream complete \\(model=m elapsed=[0-9.]+s bytes=" +
                                           std::to_string(first.size() + second.size()) + "\\)$"));
}

TEST_F(SseTapStreamTest, UpstreamErrorIsLoggedCountedAndPassedOn) {
  // The transfer breaks after 8 bytes, the count that the log line below must show.
  auto stream = make({std::string("data: x\n"), std::unexpected(connection_lost())});
  const auto events = drain(*stream);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, http::BodyEvent::Kind::Error);
  EXPECT_EQ(snapshot(*stats_).stream_mid_errors, 1u);
  const auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].text,
              ContainsRegex("^Stream mid-response disconnect \\(model=m elapsed=[0-9.]+s bytes=8 "
                            "connect=false timeout=false\\): Transferred a partial file"));
}

// A client that goes away leaves no line and no count, whichever way the
// transfer's failure reaches the tap.
TEST_F(SseTapStreamTest, ClientGoneOrCancelledIsSilent) {
  struct Case {
    const char* name;
    bool raise_gone;
    upstream::Error error;
  };
  // The two ways to stay silent: the signal was raised and the error looks like a real failure, or
  // no signal came but the error itself says cancelled.
  const Case cases[] = {
      {"GoneThenConnectionLost", true, connection_lost()},
      {"CancelledError", false, cancelled_error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A raised signal stays raised, so each case needs its own; otherwise the second would pass
    // because of the first.
    gone_ = std::make_shared<http::ClientGone>();
    auto stream = make({std::string("data: x\n"), std::unexpected(c.error)});
    // The script still has entries, so the transfer would hand out the lost connection and not a
    // cancelled error. The signal, not the error, must therefore keep the tap quiet.
    if (c.raise_gone) gone_->raise();
    const auto events = drain(*stream);
    // Just the last event is checked, so it does not matter whether the chunk before it is still
    // delivered.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, http::BodyEvent::Kind::Error);
  }
  EXPECT_THAT(capture_.lines(), IsEmpty());
  EXPECT_EQ(snapshot(*stats_).stream_mid_errors, 0u);
}

TEST_F(SseTapStreamTest, ClientGoingAwayCancelsAPendingPullAtOnce) {
  auto stream = make({std::string("data: x\n")});  // then the upstream stalls
  std::vector<http::BodyEvent> events;
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          events.push_back(co_await stream->next());
          if (events.back().kind != http::BodyEvent::Kind::Data) co_return;
        }
      },
      boost::asio::detached);
  // The transport raises the signal on the connection's thread, the one running the stream.
  boost::asio::steady_timer later(io_, std::chrono::milliseconds(20));
  // After 20 ms the stream has passed on its one chunk and is waiting inside the next pull, the
  // state this test is about.
  later.async_wait([this](boost::system::error_code) { gone_->raise(); });
  io_.run_for(std::chrono::seconds(10));

  // One chunk and one error. If the signal did not end the waiting pull, the run would use up its
  // 10 s and leave a single event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, http::BodyEvent::Kind::Error);
  EXPECT_EQ(probe_->cancels.load(), 1);
  EXPECT_THAT(capture_.lines(), IsEmpty());
  EXPECT_EQ(snapshot(*stats_).stream_mid_errors, 0u);
}

TEST_F(SseTapStreamTest, DroppedEarlyCancelsAndFreesTheTransferSilently) {
  auto stream = make({std::string("data: " + kUsage + "\n"), std::string("more")});
  // Pulls exactly once, so "more" is still in the script when the stream is dropped.
  boost::asio::co_spawn(
      io_, [&]() -> boost::asio::awaitable<void> { (void)co_await stream->next(); }, boost::asio::detached);
  io_.run_for(std::chrono::seconds(10));
  // Destroying the stream must both cancel the transfer and free it. The posted part of cancel()
  // has not run yet at this point, which is the case its check of the probe is there for.
  stream.reset();
  EXPECT_GE(probe_->cancels.load(), 1);
  EXPECT_TRUE(probe_->destroyed);
  // Raising the signal after the stream is gone reaches nothing.
  gone_->raise();
  // Still one: the signal must no longer hold a callback into the destroyed stream.
  EXPECT_EQ(probe_->cancels.load(), 1);
  EXPECT_THAT(capture_.lines(), IsEmpty());
  // The usage from the delivered chunk stays counted, since it was recorded as the chunk passed
  // through.
  EXPECT_EQ(snapshot(*stats_).remote_stream_input_tokens, 12u);
}

TEST_F(SseTapStreamTest, AlreadyGoneAtCreationCancelsAtOnce) {
  gone_->raise();
  auto stream = make({std::string("data: x\n")});
  // The io_context has not run yet, so the cancel must have been called during creation and not at
  // the first pull.
  EXPECT_EQ(probe_->cancels.load(), 1);
}

}  // namespace
}  // namespace varnhold::proxy
