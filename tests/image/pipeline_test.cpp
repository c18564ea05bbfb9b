// The pipeline end to end on images made here with libvips: what is shrunk, to which size and type,
// what loses its metadata, what passes unchanged and what is dropped; OCR; the cache; the pool.
#include "image/pipeline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <thread>

#include "image/fixtures.hpp"
#include "image/vips_support.hpp"

namespace varnhold::image {
namespace {

using Kind = Outcome::Kind;
namespace fx = fixtures;

// Each call builds a separate pipeline with its own counters and kept results. Tests that count
// work or expect a cache hit therefore hold on to one pipeline, while the others make a new one
// for each image.
std::shared_ptr<Pipeline> make(Settings s = {}) {
  auto p = Pipeline::create(std::move(s));
  EXPECT_TRUE(p) << p.error();
  return *p;
}

// Fixture bytes are made once per process: some take a while.
const std::string& once(const std::string& key, const std::function<std::string()>& make_bytes) {
  // The key alone decides which bytes come back, and make_bytes is not called for a known key.
  // Callers that share a key, such as "photo_exif", must therefore describe the same image.
  // References into a std::map survive later insertions, so a returned reference stays good for
  // the rest of the process.
  static std::map<std::string, std::string> made;
  auto it = made.find(key);
  // make_bytes may itself call once(). In the table case "screenshot" the inner call stores the
  // same key first; emplace then leaves that entry as it is and returns it.
  if (it == made.end()) it = made.emplace(key, make_bytes()).first;
  return it->second;
}

// 3000×2000, shared by the table and by the settings, timeout, cache and pool tests.
const std::string& screenshot() { return once("screenshot", [] { return fx::screenshot_png(3000, 2000); }); }

// One row of the table. The name is also the key given to once() and the suffix of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct ShrinkCase {
  std::string name;
  std::string media_type;
  // A function and not the bytes themselves: rows are built while tests are registered, before
  // SetUpTestSuite has started libvips.
  std::function<std::string()> bytes;
  Kind kind;
  int width = 0, height = 0;  // of the result when Shrunk
  std::string text;           // Decorative text, or the start of `reason` when Unchanged
};

class ShrinkTable : public testing::TestWithParam<ShrinkCase> {
 protected:
  // Runs once before the first row. The plain tests below call vips::start() themselves, since
  // each can be run alone, so a repeated start in one process must succeed.
  static void SetUpTestSuite() { ASSERT_TRUE(vips::start()); }
};

TEST_P(ShrinkTable, SizesTypesAndMetadataAfterThePipeline) {
  const ShrinkCase& c = GetParam();
  const Image in{c.media_type, once(c.name, c.bytes)};
  const Outcome out = make()->process(in);
  // Compares the names of the kinds so that a failure prints words. It must stop the test here,
  // because the switch follows the expected kind and would read fields that another kind leaves
  // unset.
  ASSERT_EQ(kind_name(out.kind), std::string(kind_name(c.kind))) << out.reason;
  EXPECT_EQ(out.bytes_before, in.bytes.size());
  switch (c.kind) {
    case Kind::Shrunk: {
      ASSERT_TRUE(out.bytes);
      EXPECT_EQ(out.bytes_after, out.bytes->size());
      // Strictly smaller: a result of equal or larger size has to come back as Unchanged, which
      // the small_jpeg row checks.
      EXPECT_LT(out.bytes_after, out.bytes_before);
      EXPECT_EQ(out.width, static_cast<std::uint32_t>(c.width));
      EXPECT_EQ(out.height, static_cast<std::uint32_t>(c.height));
      // The result is decoded again, so the reported size and type are checked against the real
      // bytes and not only against each other.
      const fx::Facts f = fx::facts_of(*out.bytes);
      EXPECT_EQ(f.width, c.width);
      EXPECT_EQ(f.height, c.height);
      // Any type other than PNG is expected to hold JPEG bytes here; the next check then rejects a
      // type that is neither.
      EXPECT_EQ(f.loader, out.media_type == "image/png" ? "VipsForeignLoadPngBuffer" : "VipsForeignLoadJpegBuffer");
      EXPECT_TRUE(out.media_type == "image/png" || out.media_type == "image/jpeg") << out.media_type;
      EXPECT_FALSE(f.exif);
      EXPECT_FALSE(f.icc);
      // 3 bands are colour and 1 is grey. With alpha there would be 4 or 2.
      EXPECT_TRUE(f.bands == 3 || f.bands == 1) << "alpha left in: " << f.bands;
      break;
    }
    case Kind::Decorative:
      EXPECT_EQ(out.text, c.text);
      EXPECT_FALSE(out.bytes);
      break;
    default:
      // In this table only Unchanged rows get here. The reason is compared by its start, so the
      // corrupt_png row need not fix the words that follow "refused: ".
      EXPECT_TRUE(out.reason.starts_with(c.text)) << out.reason;
      EXPECT_FALSE(out.bytes);
      // An image left alone reports the type it came with and a saving of zero.
      EXPECT_EQ(out.media_type, c.media_type);
      EXPECT_EQ(out.bytes_after, out.bytes_before);
  }
}

// The longer side becomes 1024 and the other follows: 3000×2000 gives 2000 · 1024 / 3000 = 682.67,
// rounded to 683. The rotated photo is 1200×1600 once upright, and a factor of 0.64 gives
// 768×1024. huge_header claims 10,000 megapixels against a limit of 40, with no pixel data behind
// it. The BMP row passes a length of 6 because the string would otherwise end at its first zero
// byte.
INSTANTIATE_TEST_SUITE_P(
    Images, ShrinkTable,
    testing::Values(
        ShrinkCase{"screenshot", "image/png", [] { return screenshot(); }, Kind::Shrunk, 1024, 683, ""},
        ShrinkCase{"photo_exif", "image/jpeg", [] { return fx::photo_jpeg(2400, 1600, 90); }, Kind::Shrunk, 1024, 683, ""},
        // Orientation 6 (rotate 90°) is applied before the tag is stripped: the photo stands upright.
        ShrinkCase{"photo_rotated", "image/jpeg", [] { return fx::photo_jpeg(1600, 1200, 90, 6); }, Kind::Shrunk,
                   768, 1024, ""},
        ShrinkCase{"transparent", "image/png", [] { return fx::transparent_png(1600, 1200); }, Kind::Shrunk, 1024,
                   768, ""},
        ShrinkCase{"gif", "image/gif", [] { return fx::photo_gif(1200, 900); }, Kind::Shrunk, 1024, 768, ""},
        ShrinkCase{"webp", "image/webp", [] { return fx::photo_webp(2000, 1500); }, Kind::Shrunk, 1024, 768, ""},
        ShrinkCase{"icon", "image/png", [] { return fx::noise_png(16, 16); }, Kind::Decorative, 0, 0,
                   "[image omitted: 16\u00d716 decorative]"},
        ShrinkCase{"single_colour", "image/png", [] { return fx::single_colour_png(800, 600); }, Kind::Decorative, 0,
                   0, "[image omitted: 800\u00d7600 decorative]"},
        ShrinkCase{"small_jpeg", "image/jpeg", [] { return fx::photo_jpeg(320, 240, 30); }, Kind::Unchanged, 0, 0,
                   "re-encoded image is not smaller"},
        ShrinkCase{"corrupt_png", "image/png",
                   [] { return screenshot().substr(0, screenshot().size() / 2); }, Kind::Unchanged, 0, 0,
                   "refused: "},
        ShrinkCase{"huge_header", "image/png", [] { return fx::png_header_only(100000, 100000); }, Kind::Unchanged,
                   0, 0, "refused: 100000\u00d7100000 is over 40 megapixels"},
        ShrinkCase{"not_an_image", "image/png", [] { return std::string("plain text, no image at all"); },
                   Kind::Unchanged, 0, 0, "refused: not a readable image"},
        ShrinkCase{"bmp_not_allowed", "image/bmp", [] { return std::string("BM\0\0\0\0", 6); }, Kind::Unchanged, 0, 0,
                   "type not allowed"}),
    [](const testing::TestParamInfo<ShrinkCase>& info) { return info.param.name; });

TEST(Shrink, TransparencyIsFlattenedOnWhite) {
  ASSERT_TRUE(vips::start());
  const Outcome out = make()->process({"image/png", once("transparent", [] { return fx::transparent_png(1600, 1200); })});
  ASSERT_EQ(out.kind, Kind::Shrunk);
  // The result is 1024 wide, so column 10 lies well inside the transparent left half.
  const std::string left = fx::pixel_at(*out.bytes, 10, 10);
  // Read as unsigned char because a plain char may be signed, and white (255) would then compare
  // as -1. The bound of 250 leaves room for lossy encoding.
  for (unsigned char v : left) EXPECT_GE(v, 250) << "transparent area is not white";
}

TEST(Shrink, SettingsShapeTheResult) {
  ASSERT_TRUE(vips::start());
  const Image photo{"image/jpeg", once("photo_exif", [] { return fx::photo_jpeg(2400, 1600, 90); })};

  // Each block below changes one setting and leaves the rest at their defaults, so a difference in
  // the result comes from that setting.
  const Outcome kept = make({.strip_metadata = false})->process(photo);
  ASSERT_EQ(kept.kind, Kind::Shrunk);
  EXPECT_TRUE(fx::facts_of(*kept.bytes).exif) << "strip_metadata=false must keep EXIF";

  // 2400×1600 into 300 is a factor of 1/8, hence 300×200.
  const Outcome small = make({.max_dimension = 300})->process(photo);
  ASSERT_EQ(small.kind, Kind::Shrunk);
  EXPECT_EQ(small.width, 300u);
  EXPECT_EQ(small.height, 200u);

  const Outcome low = make({.jpeg_quality = 20})->process(photo);
  const Outcome high = make({.jpeg_quality = 95})->process(photo);
  ASSERT_EQ(low.kind, Kind::Shrunk);
  // At quality 95 the new JPEG may be no smaller than the source, and then the outcome is not
  // Shrunk. The source size takes its place as the upper bound.
  EXPECT_LT(low.bytes_after, high.kind == Kind::Shrunk ? high.bytes_after : photo.bytes.size());

  // Never enlarged: an image under max_dimension keeps its size.
  const Outcome big_box = make({.max_dimension = 4000})->process(photo);
  // At full size the re-encoded photo may not be smaller, so either kind is accepted and the width
  // is checked only when there is a new image.
  if (big_box.kind == Kind::Shrunk) {
    EXPECT_EQ(big_box.width, 2400u);
  }

  // Decorative images are left alone when dropping is off.
  const Outcome icon = make({.drop_decorative = false})->process({"image/png", fx::noise_png(16, 16)});
  // Only "not Decorative" is required: whether such a small PNG gets smaller depends on the
  // encoder.
  EXPECT_NE(icon.kind, Kind::Decorative);

  // An allowed-extensions list without .png leaves PNGs alone.
  const Outcome png_off = make({.allowed_extensions = {".jpg"}})->process({"image/png", screenshot()});
  EXPECT_EQ(png_off.kind, Kind::Unchanged);
  EXPECT_EQ(png_off.reason, "type not allowed");
}

TEST(Shrink, JpegBytesUnderAnAllowedTypeAreNotDecodedWhenJpegIsNotAllowed) {
  // The decoder is picked by the bytes, so the claimed type alone must not open other decoders.
  ASSERT_TRUE(vips::start());
  // The claimed image/png passes the check of the type, while the bytes are a JPEG. The refusal
  // must come from the check of the detected format, hence a reason other than "type not allowed".
  const Outcome out = make({.allowed_extensions = {".png"}})->process(
      {"image/png", once("photo_exif", [] { return fx::photo_jpeg(2400, 1600, 90); })});
  EXPECT_EQ(out.kind, Kind::Unchanged);
  EXPECT_EQ(out.reason, "refused: format not allowed");
}

TEST(Shrink, SlowDecodeIsRefused) {
  ASSERT_TRUE(vips::start());
  // A limit of 0 ms is exceeded by decoding six megapixels on any machine, so the test does not
  // depend on speed.
  auto pipeline = make({.decode_timeout_ms = 0});
  const Outcome out = pipeline->process({"image/png", screenshot()});
  EXPECT_EQ(out.kind, Kind::Unchanged);
  EXPECT_EQ(out.reason, "refused: decoding took over 0 ms");
  EXPECT_EQ(pipeline->counters().refused, 1u);
}

TEST(Create, RefusesSettingsOutOfRange) {
  // Each entry breaks one setting. Quality is tried on both sides, at 0 and 101, just outside 1 to
  // 100.
  const std::vector<std::pair<Settings, std::string>> bad{
      {{.max_dimension = 0}, "max_dimension"},
      {{.jpeg_quality = 0}, "jpeg_quality"},
      {{.jpeg_quality = 101}, "jpeg_quality"},
      {{.ocr_engine = "paddle"}, "ocr_engine"},
      {{.ocr_fallback_threshold = 1.5f}, "ocr_fallback_threshold"},
      {{.threads = 0}, "threads"},
  };
  for (const auto& [settings, field] : bad) {
    const auto made = Pipeline::create(settings);
    ASSERT_FALSE(made) << field;
    // The message must name the setting at fault, so that whoever wrote the configuration can find
    // it.
    EXPECT_NE(made.error().find(field), std::string::npos) << made.error();
  }
}

// --- OCR for text-only local models

TEST(Ocr, RenderedTextComesBackAsText) {
  ASSERT_TRUE(vips::start());
  const std::string line = "ERROR: connection refused on port 5432";
  const std::string png = fx::text_png(line);
  const fx::Facts f = fx::facts_of(png);
  // With vision off the image is read by OCR and the outcome carries text in place of image bytes.
  auto pipeline = make({.vision = false});
  const Outcome out = pipeline->process({"image/png", png});
  ASSERT_EQ(out.kind, Kind::Text) << out.reason;
  // text_png picks the size of its image, so the expected heading takes width and height from the
  // encoded bytes.
  const std::string head = "[text in image " + std::to_string(f.width) + "\u00d7" + std::to_string(f.height) + "]\n";
  EXPECT_TRUE(out.text.starts_with(head)) << out.text;
  EXPECT_NE(out.text.find(line), std::string::npos) << out.text;
  EXPECT_EQ(pipeline->counters().ocr, 1u);
}

TEST(Ocr, CodeLinesComeBackWholeAndInOrder) {
  // Terminal and editor screenshots: lines kept in order, no blank lines between them.
  ASSERT_TRUE(vips::start());
  const std::vector<std::string> lines{"src/proxy/routes.cpp:170 answer = dashboard(path)",
                                       "src/proxy/routes.cpp:171 return response;",
                                       "make: *** [Makefile:12: all] Error 2"};
  const Outcome out = make({.vision = false})->process({"image/png", fx::text_png(lines[0] + "\n" + lines[1] + "\n" + lines[2])});
  ASSERT_EQ(out.kind, Kind::Text) << out.reason;
  std::size_t at = 0;
  for (const auto& line : lines) {
    // The search starts where the last match ended, so a line that is present but out of order is
    // not found.
    const std::size_t found = out.text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in:\n" << out.text;
    at = found + line.size();
  }
  // The heading ends in one newline, so this also rules out a blank line between it and the first
  // line of text.
  EXPECT_EQ(out.text.find("\n\n"), std::string::npos) << out.text;
}

TEST(Ocr, NoiseAndRefusedImagesAreUnreadable) {
  ASSERT_TRUE(vips::start());
  auto pipeline = make({.vision = false});
  const Outcome noise = pipeline->process({"image/png", fx::noise_png(600, 400)});
  EXPECT_EQ(noise.kind, Kind::Unreadable);
  // The noise image was decoded and went through OCR; it fails on the score, unlike the two images
  // below.
  EXPECT_NE(noise.reason.find("below the threshold"), std::string::npos) << noise.reason;

  // A text-only model can do nothing with an image that was not read: never "unchanged".
  const Outcome huge = pipeline->process({"image/png", fx::png_header_only(100000, 100000)});
  EXPECT_EQ(huge.kind, Kind::Unreadable);
  EXPECT_TRUE(huge.reason.starts_with("refused: ")) << huge.reason;
  EXPECT_EQ(pipeline->process({"image/bmp", "BM"}).kind, Kind::Unreadable);
  // The noise, the oversized header and the BMP whose type is not allowed.
  EXPECT_EQ(pipeline->counters().unreadable, 3u);
}

// --- Cache

TEST(Cache, RepeatedImageIsOneHit) {
  ASSERT_TRUE(vips::start());
  auto pipeline = make();
  const Image in{"image/png", screenshot()};
  // cached() only looks up. It must find nothing here although other tests have processed the same
  // screenshot with their own pipelines.
  EXPECT_FALSE(pipeline->cached(in));
  const Outcome first = pipeline->process(in);
  const Outcome again = pipeline->process(in);
  ASSERT_EQ(first.kind, Kind::Shrunk);
  EXPECT_FALSE(first.cache_hit);
  EXPECT_TRUE(again.cache_hit);
  EXPECT_EQ(again.bytes.get(), first.bytes.get()) << "a hit shares the kept bytes";
  EXPECT_EQ(again.width, first.width);

  // Refusals are kept too: a corrupt image resent every turn is decoded once.
  const Image corrupt{"image/png", screenshot().substr(0, 5000)};
  EXPECT_FALSE(pipeline->process(corrupt).cache_hit);
  EXPECT_TRUE(pipeline->process(corrupt).cache_hit);

  // One byte more is another image.
  Image changed = in;
  // The byte is added after the end of the PNG, so the picture decodes as before while the cache
  // sees different content.
  changed.bytes.push_back('\0');
  EXPECT_FALSE(pipeline->process(changed).cache_hit);

  const auto c = pipeline->counters();
  // The second run of the screenshot and the second run of the corrupt image.
  EXPECT_EQ(c.cache_hits, 2u);
  // Five calls of process(): two of the screenshot, two of the corrupt image and one of the
  // changed copy. Hits count as processed; the lookup by cached() above does not.
  EXPECT_EQ(c.processed, 5u);
  EXPECT_EQ(c.shrunk, 2u);  // the hit is not counted as a second shrink
  // The changed copy shrinks to the same size from one byte more. With 1000 bytes before and 400
  // after, the savings are 600 + 601 = 2 · 600 + 1. The hit adds nothing.
  EXPECT_EQ(c.bytes_saved, 2 * (first.bytes_before - first.bytes_after) + 1);
  EXPECT_EQ(c.refused, 1u);
  const auto looked_up = pipeline->cached(in);
  ASSERT_TRUE(looked_up);
  EXPECT_TRUE(looked_up->cache_hit);
  EXPECT_EQ(looked_up->bytes.get(), first.bytes.get());
}

TEST(Cache, OffMeansEveryImageIsProcessed) {
  ASSERT_TRUE(vips::start());
  auto pipeline = make({.cache = false});
  const Image icon{"image/png", fx::noise_png(16, 16)};
  EXPECT_FALSE(pipeline->process(icon).cache_hit);
  EXPECT_FALSE(pipeline->process(icon).cache_hit);
  EXPECT_EQ(pipeline->counters().cache_hits, 0u);
}

// --- The pool

TEST(Pool, RunsOffTheCallersThreadAndResumesOnIt) {
  ASSERT_TRUE(vips::start());
  auto pipeline = make();
  boost::asio::io_context io;
  std::vector<std::string> order;
  std::thread::id resumed_on;
  Outcome out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // A named image: g++ 12 mis-copies braced temporaries inside a co_await expression.
        Image image{"image/png", screenshot()};
        // The flag is shared so that it outlives whichever side finishes first. It stays false
        // here, so nothing cancels the work.
        out = co_await pipeline->run(std::move(image), std::make_shared<std::atomic<bool>>(false));
        resumed_on = std::this_thread::get_id();
        order.push_back("image");
      },
      boost::asio::detached);
  // Other work of the same thread goes on while the image is decoded.
  boost::asio::steady_timer tick(io, std::chrono::milliseconds(1));
  // The timer can fire before the image is done only if run() leaves the io_context's thread free.
  // The order relies on the screenshot taking longer than 1 ms.
  tick.async_wait([&](auto) { order.push_back("tick"); });
  // Returns when both the timer and the coroutine are done, so the locals captured by reference
  // outlive their use.
  io.run();
  EXPECT_EQ(out.kind, Kind::Shrunk) << out.reason;
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<std::string>{"tick", "image"}));
}

TEST(Pool, ALeftClientCancelsItsWorkAndNothingIsKept) {
  ASSERT_TRUE(vips::start());
  auto pipeline = make();
  boost::asio::io_context io;
  // Set before the work starts, as when the client has left while the image was still waiting.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  Outcome out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        Image image{"image/png", screenshot()};
        out = co_await pipeline->run(std::move(image), stop);
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(out.kind, Kind::Unchanged);
  EXPECT_EQ(out.reason, "cancelled");
  // A kept "cancelled" outcome would be handed to the next client that sends the same image.
  EXPECT_FALSE(pipeline->process({"image/png", screenshot()}).cache_hit) << "a cancelled result was kept";
}

TEST(Pool, CancelStopsARunningDecode) {
  ASSERT_TRUE(vips::start());
  std::atomic<bool> stop{false};
  // 36 megapixels, under the limit of 40, so the image is decoded and not refused by its header.
  // It must take longer than the 30 ms the setter waits.
  const std::string big = once("big", [] { return fx::pattern_png(6000, 6000); });
  auto pipeline = make({.cache = false});
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const Outcome out = pipeline->process({"image/png", big}, &stop);
  // The thread writes to a local variable, so it is joined before any check and before that
  // variable goes away.
  setter.join();
  EXPECT_EQ(out.reason, "cancelled");
  // A generous bound: it shows that the decode was broken off, not how fast.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace varnhold::image
