/*
 * Runs Tesseract over grey pixels and returns tidied text with a confidence. read_text() takes the
 * calling thread's engine, gives it the image and recognises under a monitor that carries the
 * deadline and the stop flag. Each path after recognition clears the engine, so one image's data
 * does not stay with the thread until the next.
 */
#include "image/ocr.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <memory>

namespace varnhold::image {
namespace {

// Tesseract's engine is not thread-safe: each pool thread keeps its own.
tesseract::TessBaseAPI* engine() {
  thread_local std::unique_ptr<tesseract::TessBaseAPI> api;
  thread_local bool failed = false;
  // A failed start is remembered, so this thread does not try to load the language data again for
  // each image.
  if (api || failed) return api.get();
  auto made = std::make_unique<tesseract::TessBaseAPI>();
  if (made->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
    failed = true;
    return nullptr;
  }
  made->SetVariable("debug_file", "/dev/null");  // no "Estimating resolution" lines on stderr
  made->SetPageSegMode(tesseract::PSM_AUTO);
  api = std::move(made);
  return api.get();
}

// Tesseract calls this during recognition with `cancel_this` as the first argument; true ends the
// run.
bool cancel_requested(void* stop, int) { return static_cast<const std::atomic<bool>*>(stop)->load(); }

// Blank space around the text dropped and blank lines between paragraphs folded: each costs tokens.
std::string tidied(const char* text) {
  std::string out;
  for (std::string_view rest(text ? text : ""); !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // "Hi  \n\n Bob\n" becomes "Hi\n Bob": trailing blanks and the empty line go, a line's leading
    // blanks stay.
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }
  return out;
}

}  // namespace

std::expected<OcrText, std::string> read_text(const std::uint8_t* pixels, int width, int height, int stride,
                                              std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
  tesseract::TessBaseAPI* api = engine();
  if (!api) return std::unexpected(std::string("OCR engine unavailable (tesseract-ocr-eng installed?)"));
  api->SetImage(pixels, width, height, 1, stride);
  api->SetSourceResolution(96);  // screenshots

  tesseract::ETEXT_DESC monitor;
  if (stop) {
    monitor.cancel = cancel_requested;
    monitor.cancel_this = const_cast<std::atomic<bool>*>(stop);
  }
  monitor.set_deadline_msecs(static_cast<std::int32_t>(timeout.count()));
  const int rc = api->Recognize(&monitor);
  // Looked at before `rc`, so a stopped run is reported as "cancelled", the exact word the
  // pipeline checks before caching.
  if (stop && stop->load()) {
    api->Clear();
    return std::unexpected(std::string("cancelled"));
  }
  if (rc != 0 || monitor.deadline_exceeded()) {
    api->Clear();
    return std::unexpected(rc != 0 ? std::string("OCR failed")
                                   : "OCR took over " + std::to_string(timeout.count()) + " ms");
  }
  // GetUTF8Text() returns a new[] array that the caller must delete.
  std::unique_ptr<char[]> text(api->GetUTF8Text());
  // MeanTextConf() counts from 0 to 100: 87 becomes 0.87.
  OcrText out{.text = tidied(text.get()), .confidence = static_cast<float>(api->MeanTextConf()) / 100.0f};
  api->Clear();
  if (out.text.empty()) out.confidence = 0.0f;
  return out;
}

}  // namespace varnhold::image
