// Streams recorded signals the way a replay tool does: an xz-compressed JSON-lines recording
// is decompressed, decoded, cut to a time window and written out again as JSON lines.
// Reports records per second and the process's peak memory, which must not grow with the
// number of records (run with several lengths to compare).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "zeblib/record/jsons.h"
#include "zeblib/record/record_stream.h"

namespace zeb::record_stream_bench {
namespace {

namespace fs = std::filesystem;

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// A recording of `n` records, 10 per second, as the recorder writes them; compressed by the
// xz tool while it is being written, so making it takes constant memory too.
std::string make_recording(int64_t n) {
  fs::path dir = fs::temp_directory_path() / "zeb_record_stream_bench";
  fs::create_directories(dir);
  std::string fn = (dir / ("rec" + std::to_string(n) + ".jsonl.xz")).string();
  if (fs::exists(fn)) return fn;
  std::FILE* xz = popen(("xz -1 -T1 > '" + fn + "'").c_str(), "w");
  if (!xz) throw std::runtime_error("cannot run xz");
  for (int64_t i = 0; i < n; ++i) {
    std::fprintf(xz,
                 "{\"t\": %.1f, \"IORSH_AI_03\": %lld, \"IORSH_DI_017\": %s, "
                 "\"AggregateScale1\": {\"weight\": %.2f, \"state\": \"dosing\"}}\n",
                 1.7e9 + i * 0.1, static_cast<long long>(i % 8192), i % 3 ? "true" : "false",
                 (i % 1000) * 1.25);
  }
  if (pclose(xz) != 0) throw std::runtime_error("xz failed");
  return fn;
}

void BM_ReadXzFilterSave(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string in = make_recording(n);
  const std::string out =
      (fs::temp_directory_path() / "zeb_record_stream_bench" / "out.jsonl").string();
  // Keep the middle 80 % of the recording.
  const double since = 1.7e9 + n * 0.1 * 0.1;
  const double till = 1.7e9 + n * 0.1 * 0.9;
  int64_t written = 0;
  int64_t decoded = 0;
  for (auto _ : state) {
    auto counted =
        zeb::RecordStream::from_function([in = zeb::read_jsons_xz(in), &decoded]() mutable {
          auto r = in.next();
          decoded += r.has_value();
          return r;
        });
    written = zeb::drain(
        zeb::save_to_jsons(out, zeb::filter_since_till(std::move(counted), since, till)));
  }
  // Items are the records decoded: the filter stops at the first one after till.
  state.SetItemsProcessed(decoded);
  state.counters["records_written"] = static_cast<double>(written);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_ReadXzFilterSave)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace zeb::record_stream_bench
