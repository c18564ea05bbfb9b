// Speed and memory of the image pipeline: shrinking a 3000×2000 PNG screenshot and a 4000×3000 JPEG
// photo on one core, a repeated 1 MB image answered from the cache, and the peak memory of one job.
// Run: build-bench/bench/image_bench (Release build; see bench/README.md).
//
// Targets: screenshot under 150 ms, photo under 60 ms (shrink-on-load), cache hit under 50 us for 1 MB,
// one job's peak memory under 64 MB (counter peak_MB: resident high-water growth of a fresh process
// that runs the one job).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <string>

#include "../tests/image/fixtures.hpp"
#include "image/pipeline.hpp"

namespace {

using namespace varnhold::image;

std::shared_ptr<Pipeline> pipeline(bool cache) {
  auto made = Pipeline::create({.cache = cache});
  if (!made) {
    std::fprintf(stderr, "image_bench: %s\n", made.error().c_str());
    std::exit(1);
  }
  return *made;
}

const std::string& screenshot() {
  static const std::string bytes = (pipeline(false), fixtures::screenshot_png(3000, 2000));
  return bytes;
}

const std::string& photo() {
  static const std::string bytes = (pipeline(false), fixtures::photo_jpeg(4000, 3000, 90));
  return bytes;
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string_view(field).size(), nullptr, 10);
  return -1;
}

// Resident memory a single job adds at its peak. Measured in a fresh process (this binary again,
// with --peak-job) so that making the fixtures does not share the high-water mark; fork alone would
// copy libvips' threads' locks.
double peak_job_mb(const Image& image) {
  char path[] = "/tmp/image_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  (void)!write(fd, image.bytes.data(), image.bytes.size());
  close(fd);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    char self[] = "/proc/self/exe", flag[] = "--peak-job";
    std::string type = image.media_type;
    char* argv[] = {self, flag, path, type.data(), nullptr};
    execv(self, argv);
    _exit(127);
  }
  close(fds[1]);
  char text[64] = {};
  (void)!read(fds[0], text, sizeof text - 1);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  unlink(path);
  return std::strtod(text, nullptr);
}

// The child's side of peak_job_mb: one job on the bytes of `path`, then the growth in MB on stdout.
int peak_job(const char* path, const char* media_type) {
  std::ifstream in(path, std::ios::binary);
  const Image image{media_type, std::string(std::istreambuf_iterator<char>(in), {})};
  auto p = pipeline(false);
  const long before = status_kb("VmHWM:");
  Outcome out = p->process(image);
  benchmark::DoNotOptimize(out);
  std::printf("%.1f\n", static_cast<double>(status_kb("VmHWM:") - before) / 1024.0);
  return 0;
}

void shrink(benchmark::State& state, const std::string& bytes, const char* media_type) {
  auto p = pipeline(false);
  const Image image{media_type, bytes};
  Outcome out;
  for (auto _ : state) {
    out = p->process(image);
    benchmark::DoNotOptimize(out);
  }
  state.counters["in_kB"] = static_cast<double>(out.bytes_before) / 1024;
  state.counters["out_kB"] = static_cast<double>(out.bytes_after) / 1024;
  state.counters["peak_MB"] = peak_job_mb(image);
  state.SetLabel(std::string(kind_name(out.kind)) + " " + out.media_type + " " + std::to_string(out.width) + "x" +
                 std::to_string(out.height));
}

void BM_ShrinkScreenshotPng(benchmark::State& state) { shrink(state, screenshot(), "image/png"); }
BENCHMARK(BM_ShrinkScreenshotPng)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime()->UseRealTime();

void BM_ShrinkPhotoJpeg(benchmark::State& state) { shrink(state, photo(), "image/jpeg"); }
BENCHMARK(BM_ShrinkPhotoJpeg)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime()->UseRealTime();

void BM_CacheHit1MB(benchmark::State& state) {
  auto p = pipeline(true);
  // About 1 MB of photo JPEG.
  static const std::string bytes = (pipeline(false), fixtures::photo_jpeg(1600, 1200, 97));
  const Image image{"image/jpeg", bytes};
  const Outcome first = p->process(image);
  Outcome out;
  for (auto _ : state) {
    out = p->process(image);
    benchmark::DoNotOptimize(out);
  }
  if (!out.cache_hit) state.SkipWithError("not a cache hit");
  state.counters["in_kB"] = static_cast<double>(bytes.size()) / 1024;
  state.SetLabel(kind_name(first.kind));
}
BENCHMARK(BM_CacheHit1MB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--peak-job") return peak_job(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
