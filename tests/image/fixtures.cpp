/*
 * Builds test images in memory with libvips and returns them as encoded bytes, and decodes such
 * bytes again to report their properties and single pixels. The builders chain small steps that
 * each yield an owning Img, then hand the result to a saver whose buffer is copied into a string.
 * A libvips failure in those steps becomes a std::runtime_error carrying the library's error text.
 * The noise uses a fixed seed, so the pictures made from it have the same pixels on each run. One
 * PNG is assembled by hand, chunk by chunk, so that its header can declare a size without pixels
 * to match.
 */
#include "fixtures.hpp"

#include <array>
#include <stdexcept>
#include <utility>

namespace varnhold::image::fixtures {
namespace {

// Owns one VipsImage; every step below replaces it.
struct Img {
  VipsImage* p = nullptr;
  Img() = default;
  // Takes over the caller's reference without adding one. A null pointer counts as a failed
  // libvips call and throws, so a constructed Img holds an image unless it was default-made or
  // moved from.
  explicit Img(VipsImage* image) : p(image) {
    if (!p) throw std::runtime_error(std::string("libvips: ") + vips_error_buffer());
  }
  Img(Img&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  // The old image is released before the new one is taken. That works in chains such as page =
  // insert(page, ...), because a libvips result keeps its own references to the images it was
  // computed from.
  Img& operator=(Img&& o) noexcept {
    if (p) g_object_unref(p);
    p = std::exchange(o.p, nullptr);
    return *this;
  }
  ~Img() {
    if (p) g_object_unref(p);
  }
};

void check(int rc) {
  if (rc != 0) throw std::runtime_error(std::string("libvips: ") + vips_error_buffer());
}

Img constant(int width, int height, int bands, double value) {
  VipsImage* black = nullptr;
  check(vips_black(&black, width, height, "bands", bands, nullptr));
  Img b(black);
  VipsImage* out = nullptr;
  // Zero times 1.0 plus value gives the constant. The uchar option makes the result 8-bit instead
  // of float.
  check(vips_linear1(b.p, &out, 1.0, value, "uchar", TRUE, nullptr));
  return Img(out);
}

Img noise(int width, int height, int bands, double sigma) {
  VipsImage* n = nullptr;
  check(vips_gaussnoise(&n, width, height, "sigma", sigma, "mean", 128.0, "seed", 7, nullptr));
  Img one(n);
  // A borrowed pointer to whichever image goes into the final cast. Both possible owners, one and
  // many, live until the function returns.
  VipsImage* joined = one.p;
  Img many;
  if (bands > 1) {
    // Four slots, so bands must not exceed 4.
    std::array<VipsImage*, 4> parts{one.p, one.p, one.p, one.p};
    // Different bands: shift each copy so colour varies.
    std::array<Img, 4> shifted;
    // Band b is the same noise rolled round by 37b across and 11b down, so band 2 moves by 74 and
    // 22. Without the shift the bands would be equal and the picture grey. The array shifted keeps
    // the copies alive while parts holds bare pointers to them.
    for (int b = 0; b < bands; ++b) {
      VipsImage* s = nullptr;
      check(vips_wrap(one.p, &s, "x", b * 37, "y", b * 11, nullptr));
      shifted[b] = Img(s);
      parts[b] = shifted[b].p;
    }
    VipsImage* j = nullptr;
    check(vips_bandjoin(parts.data(), &j, bands, nullptr));
    many = Img(j);
    joined = many.p;
  }
  VipsImage* out = nullptr;
  // The noise is floating point around 128. The cast clips values outside 0 to 255 and does not
  // wrap them.
  check(vips_cast_uchar(joined, &out, nullptr));
  return Img(out);
}

Img srgb(Img image) {
  VipsImage* out = nullptr;
  // Changes only the colour space tag; the pixel values stay as they are.
  check(vips_copy(image.p, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr));
  return Img(out);
}

// Black text on white, one band.
Img text_image(std::string_view text, int dpi) {
  VipsImage* mask = nullptr;
  // vips_text needs a NUL-terminated string, which a string_view does not promise. It also reads
  // Pango markup, so a bare < or & in the text is not taken literally.
  const std::string t(text);
  check(vips_text(&mask, t.c_str(), "font", "DejaVu Sans Mono", "dpi", dpi, nullptr));
  Img m(mask);
  VipsImage* inverted = nullptr;
  // vips_text draws light glyphs on black, so inverting gives black on white. The margin added
  // afterwards is white to match, 40 pixels on each side, hence the 80 in both dimensions.
  check(vips_invert(m.p, &inverted, nullptr));
  Img inv(inverted);
  VipsImage* padded = nullptr;
  check(vips_embed(inv.p, &padded, 40, 40, vips_image_get_width(inv.p) + 80, vips_image_get_height(inv.p) + 80,
                   "extend", VIPS_EXTEND_WHITE, nullptr));
  return Img(padded);
}

// The result keeps the size of base, because expand is not set; whatever part of sub falls outside
// is cut off.
Img insert(const Img& base, const Img& sub, int x, int y) {
  VipsImage* out = nullptr;
  check(vips_insert(base.p, sub.p, &out, x, y, nullptr));
  return Img(out);
}

Img to_rgb(const Img& grey) {
  std::array<VipsImage*, 3> parts{grey.p, grey.p, grey.p};
  VipsImage* out = nullptr;
  check(vips_bandjoin(parts.data(), &out, 3, nullptr));
  return srgb(Img(out));
}

std::string saved(int rc, void* buf, std::size_t len) {
  // Must come before the copy, as a failed save leaves no buffer to read. On success this function
  // owns buf and frees it once the bytes are copied.
  check(rc);
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

std::string png(const Img& image) {
  void* buf = nullptr;
  std::size_t len = 0;
  const int rc = vips_pngsave_buffer(image.p, &buf, &len, nullptr);
  return saved(rc, buf, len);
}

// The CRC that PNG chunks require, computed bit by bit from the low end. Negating the low bit
// gives a mask of all ones or all zeros, which applies the polynomial only when that bit is set.
// The text 123456789 gives CBF43926, and empty input gives 0.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the highest byte first, as PNG stores integers: 300 becomes 00 00 01 2c.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts the data alone, while the checksum below covers the type as well.
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  put32(out, crc32(body));
}

// libvips reads from these bytes without copying them, so they must outlive the returned image and
// whatever is computed from it.
Img load(std::string_view bytes) {
  return Img(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
}

}  // namespace

std::string screenshot_png(int width, int height) {
  Img page = to_rgb(constant(width, height, 1, 255));
  for (int line = 0; line < 12; ++line) {
    Img text = to_rgb(text_image("src/proxy/routes.cpp:" + std::to_string(170 + line) +
                                     "  answer = co_await dashboard(path, target);  // line " + std::to_string(line),
                                 110));
    // Lines start 70 pixels apart, from y = 60 to y = 830; on a lower page the last ones are cut
    // off.
    page = insert(page, text, 60, 60 + line * 70);
  }
  // Drawn last, so it covers the text beneath. On a 1200 by 900 page it is 400 by 300 with its
  // corner at (600, 450).
  page = insert(page, srgb(noise(width / 3, height / 3, 3, 30)), width / 2, height / 2);
  return png(page);
}

std::string text_png(std::string_view text) { return png(text_image(text, 200)); }

std::string photo_jpeg(int width, int height, int quality, int orientation) {
  // Noise blurred into soft blotches reads like a photo to an encoder.
  Img rough = noise(width / 8, height / 8, 3, 40);
  VipsImage* big = nullptr;
  // The divisor is the truncated small size, so the scale makes up for the remainder: width 1001
  // gives 125 columns and a scale of 8.008, which leads back to 1001. Both sides must be at least
  // 8, or the small image would have no pixels.
  check(vips_resize(rough.p, &big, static_cast<double>(width) / (width / 8), "vscale",
                    static_cast<double>(height) / (height / 8), "kernel", VIPS_KERNEL_CUBIC, nullptr));
  Img photo = srgb(Img(big));
  VipsImage* copy = nullptr;
  // Metadata is set on a separate copy, since the image before it may be shared inside libvips.
  check(vips_copy(photo.p, &copy, nullptr));
  Img tagged(copy);
  // Only the tag is written; the pixels are not turned. With the two strings below it ends up in
  // the EXIF block of the saved JPEG.
  vips_image_set_int(tagged.p, VIPS_META_ORIENTATION, orientation);
  vips_image_set_string(tagged.p, "exif-ifd0-Make", "Varnhold Test Camera");
  vips_image_set_string(tagged.p, "exif-ifd0-Model", "Fixture 1");
  void* buf = nullptr;
  std::size_t len = 0;
  const int rc = vips_jpegsave_buffer(tagged.p, &buf, &len, "Q", quality, nullptr);
  return saved(rc, buf, len);
}

std::string transparent_png(int width, int height) {
  Img colour = srgb(noise(width, height, 3, 40));
  VipsImage* left = nullptr;
  check(vips_black(&left, width / 2, height, nullptr));
  // The left half of the alpha band is 0 and the rest 255. With width 101, columns 0 to 49 are
  // transparent.
  Img alpha = insert(constant(width, height, 1, 255), Img(left), 0, 0);
  VipsImage* cast = nullptr;
  check(vips_cast_uchar(alpha.p, &cast, nullptr));
  Img a(cast);
  std::array<VipsImage*, 2> parts{colour.p, a.p};
  VipsImage* out = nullptr;
  // The 2 counts images, not bands: three colour bands and one alpha make four.
  check(vips_bandjoin(parts.data(), &out, 2, nullptr));
  return png(srgb(Img(out)));
}

std::string single_colour_png(int width, int height) {
  VipsImage* out = nullptr;
  Img grey = constant(width, height, 3, 90);
  check(vips_copy(grey.p, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr));
  return png(Img(out));
}

std::string pattern_png(int width, int height) {
  VipsImage* xyz = nullptr;
  check(vips_xyz(&xyz, width, height, nullptr));
  Img coords(xyz);
  VipsImage *x = nullptr, *y = nullptr, *product = nullptr, *wrapped = nullptr, *cast = nullptr;
  check(vips_extract_band(coords.p, &x, 0, nullptr));
  Img xs(x);
  check(vips_extract_band(coords.p, &y, 1, nullptr));
  Img ys(y);
  check(vips_multiply(xs.p, ys.p, &product, nullptr));
  Img p(product);
  // Each pixel is x times y modulo 251, so (20, 30) gives 600 mod 251 = 98. The remainder has to
  // come before the cast, which would clip large products to 255; afterwards the values already
  // fit a byte.
  check(vips_remainder_const1(p.p, &wrapped, 251, nullptr));
  Img w(wrapped);
  check(vips_cast_uchar(w.p, &cast, nullptr));
  Img c(cast);
  void* buf = nullptr;
  std::size_t len = 0;
  const int rc = vips_pngsave_buffer(c.p, &buf, &len, "compression", 1, nullptr);
  return saved(rc, buf, len);
}

std::string noise_png(int width, int height) { return png(noise(width, height, 1, 60)); }

std::string photo_gif(int width, int height) {
  // Needs a name that lives to the end of the function, because photo still reads from it while
  // the GIF is being saved.
  const std::string jpeg = photo_jpeg(width, height, 95);
  Img photo = load(jpeg);
  void* buf = nullptr;
  std::size_t len = 0;
  const int rc = vips_gifsave_buffer(photo.p, &buf, &len, "effort", 1, "dither", 0.0, nullptr);
  return saved(rc, buf, len);
}

std::string photo_webp(int width, int height) {
  // Kept in a variable for the same reason as in photo_gif: the pixels are decoded from it during
  // the save.
  const std::string jpeg = photo_jpeg(width, height, 95);
  Img photo = load(jpeg);
  void* buf = nullptr;
  std::size_t len = 0;
  const int rc = vips_webpsave_buffer(photo.p, &buf, &len, "Q", 95, nullptr);
  return saved(rc, buf, len);
}

std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // Completes the 13 header bytes after two sizes of 4 each. The explicit lengths here and for
  // IDAT keep the embedded NULs. The whole file is 65 bytes whatever size it declares.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));  // an empty zlib stream
  chunk(out, "IEND", "");
  return out;
}

Facts facts_of(std::string_view bytes) {
  Facts f;
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  // The lookup returns null for unknown data, which a std::string cannot be assigned from.
  f.loader = loader ? loader : "";
  Img image = load(bytes);
  f.width = vips_image_get_width(image.p);
  f.height = vips_image_get_height(image.p);
  f.bands = vips_image_get_bands(image.p);
  f.exif = vips_image_get_typeof(image.p, VIPS_META_EXIF_NAME) != 0;
  f.icc = vips_image_get_typeof(image.p, VIPS_META_ICC_NAME) != 0;
  int orientation = 0;
  // Reading an absent field would fail, so an image without the tag reports orientation 0.
  if (vips_image_get_typeof(image.p, VIPS_META_ORIENTATION) != 0)
    vips_image_get_int(image.p, VIPS_META_ORIENTATION, &orientation);
  f.orientation = orientation;
  return f;
}

std::string pixel_at(std::string_view bytes, int x, int y) {
  Img image = load(bytes);
  double* values = nullptr;
  int n = 0;
  check(vips_getpoint(image.p, &values, &n, x, y, nullptr));
  std::string out;
  // One byte per band, rounded to nearest, so an RGB image yields three characters. Values are
  // expected to lie within 0 to 255.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(static_cast<int>(values[i] + 0.5)));
  g_free(values);
  return out;
}

}  // namespace varnhold::image::fixtures

// Text rendering (vips_text) goes through fontconfig, whose caches live until exit and read as leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
