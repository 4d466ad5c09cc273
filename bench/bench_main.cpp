// zeb_bench's entry point: the usual console report while the benchmarks run, then the figures
// of the table `make bench` prints, each with the goal it is held to.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zeblib/process/process_memory.h"

namespace zeb::bench {
namespace {

// How one benchmark's result reads in the table. `counters` are shown as rows of their own,
// each with its label, unit and goal; a benchmark without a spec gets a row under its own name.
struct CounterSpec {
  std::string counter, label, unit, goal;
  int decimals = 1;
  // Counters kept in seconds use 1e9 to read as nanoseconds: 3.2e-7 per node becomes 320 ns. The
  // "<Class>_ns" counters of tick_by_class are in nanoseconds already and keep the 1.
  double scale = 1;  // the counter times this is the figure in `unit`
};
// Ties one benchmark to its rows. print_figures compares the full run name, so a changed argument
// or iteration count in a BENCHMARK line has to be changed here as well, or the run falls back to
// a row under its own name, without goal or counters.
struct Spec {
  std::string name;  // as Google Benchmark names the run
  std::string label, goal;
  std::vector<CounterSpec> counters;
  // When false, only the counter rows appear, and `label` and `goal` are not read.
  bool show_time = true;
};

// The position in this list is the order of the printed rows. The list is built on the first call
// and lives until the program ends, so references and pointers into it stay valid.
const std::vector<Spec>& specs() {
  // Entries are filled by position: name, label, goal, counters, show_time, and within a counter
  // its key, label, unit, goal, decimals, scale. A new member placed between these would shift the
  // values after it. Blanks at the start of a label indent the rows of single classes.
  static const std::vector<Spec> all = {
      {"BM_TickAll/1000", "tick_all, 1,000 plant-wide nodes", "< 1 ms per pass", {}},
      {"BM_TickAll/10000", "tick_all, 10,000 plant-wide nodes", "-", {}},
      {"BM_PacketDecodeEncode", "exchange packets: decode + encode", "-", {}},
      {"BM_LoopPass", "emulator: one receive-answer pass", "-", {}},
      {"BM_RoundTripEmulator/iterations:20000/real_time",
       "round trip, emulator in-process",
       "",
       {{"p50_us", "round trip, emulator in-process, p50", "us", "-"},
        {"p99_us", "round trip, emulator in-process, p99", "us", "-"}},
       false},
      {"BM_RoundTripEcho/iterations:20000/real_time",
       "round trip, echo server in-process",
       "",
       {{"p50_us", "round trip, echo server in-process, p50", "us", "-"},
        {"p99_us", "round trip, echo server in-process, p99", "us", "-"}},
       false},
      {"BM_SiloPlantPass",
       "silo plant, 1,000 nodes (silos, flow silos, SBM bins): pass",
       "< 1 ms",
       {{"ns_per_node", "silo plant: per node", "ns", "-", 0, 1e9}}},
      {"BM_SiloTickByClass/Silo", "", "", {{"ns_per_node", "  Silo, per node", "ns", "-", 0, 1e9}}, false},
      {"BM_SiloTickByClass/FlowSilo",
       "",
       "",
       {{"ns_per_node", "  FlowSilo, per node", "ns", "-", 0, 1e9}},
       false},
      {"BM_SiloTickByClass/SBMBin", "", "", {{"ns_per_node", "  SBMBin, per node", "ns", "-", 0, 1e9}}, false},
      {"BM_DosingPlantPass",
       "dosing plant, 1,000 nodes (funnels, bins, scales, meters, ...): pass",
       "< 1 ms",
       {{"ns_per_node", "dosing plant: per node", "ns", "-", 0, 1e9}}},
      {"BM_DosingPlantByClass",
       "",
       "",
       {{"Bin_ns", "  Bin, per node", "ns", "-", 0},
        {"Final_ns", "  Final, per node", "ns", "-", 0},
        {"Flowmeter_ns", "  Flowmeter, per node", "ns", "-", 0},
        {"Funnel_ns", "  Funnel, per node", "ns", "-", 0},
        {"MoistureProbe_ns", "  MoistureProbe, per node", "ns", "-", 0},
        {"Reservoir_ns", "  Reservoir, per node", "ns", "-", 0},
        {"Scale_ns", "  Scale, per node", "ns", "-", 0},
        {"Simulator_ns", "  Simulator, per node", "ns", "-", 0},
        {"Thermometer_ns", "  Thermometer, per node", "ns", "-", 0}},
       false},
      {"BM_LiftMixerPlantPass", "lift and mixer plant, 1,000 nodes: pass", "< 1 ms", {}},
      {"BM_LiftMixerByClass",
       "",
       "",
       {{"Lift_ns", "  Lift, per node", "ns", "-", 0},
        {"Mixer_ns", "  Mixer, per node", "ns", "-", 0},
        {"LiftedMixer_ns", "  LiftedMixer, per node", "ns", "-", 0}},
       false},
      {"BM_LongBeltManySources/iterations:1",
       "",
       "",
       {{"first_min_us_per_pass", "belt 60 s long, 10 sources: pass, first minute", "us",
         "flat"},
        {"last_min_us_per_pass", "belt 60 s long, 10 sources: pass, 30th minute", "us",
         "flat"}},
       false},
      {"BM_TransportPlant1000", "transport plant, 1,000 nodes: pass", "< 1 ms", {}},
      {"BM_TransportByClass",
       "",
       "",
       {{"Conveyer_ns", "  Conveyer, per node", "ns", "-", 0},
        {"Screw_ns", "  Screw, per node", "ns", "-", 0},
        {"Cart_ns", "  Cart, per node", "ns", "-", 0},
        {"Chute_ns", "  Chute, per node", "ns", "-", 0}},
       false},
      {"BM_StoragePlantByClass",
       "",
       "",
       {{"Silo_ns", "  Silo, per node", "ns", "-", 0},
        {"Bin_ns", "  Bin, per node", "ns", "-", 0},
        {"Scale_ns", "  Scale, per node", "ns", "-", 0},
        {"Flowmeter_ns", "  Flowmeter, per node", "ns", "-", 0}},
       false},
      {"BM_ReadXzFilterSave/100000/iterations:1/real_time",
       "",
       "",
       {{"items_per_second", "record stream, 100,000 records", "records/s", "-", 0},
        {"peak_rss_MB", "record stream, 100,000 records: peak memory", "MB", "< 50 MB"}},
       false},
      {"BM_ReadXzFilterSave/1000000/iterations:1/real_time",
       "",
       "",
       {{"items_per_second", "record stream, 1,000,000 records", "records/s", "-", 0},
        {"peak_rss_MB", "record stream, 1,000,000 records: peak memory", "MB",
         "< 50 MB, flat"}},
       false},
      {"BM_SnapshotEvent/100", "monitor snapshot event, 100 nodes", "< 2 ms", {}},
      {"BM_SnapshotEvent/1000", "monitor snapshot event, 1,000 nodes", "< 20 ms", {}},
      {"BM_DeriveRealisticPlant", "plant derivation, realistic configuration", "-", {}},
      {"BM_DeriveLargePlant", "plant derivation, 4 classes x 10 bins x 20 silos", "< 50 ms", {}},
      {"BM_ScenarioOverhead/1",
       "",
       "",
       {{"pass_us", "scenario: 200-node pass without it", "us", "-"},
        {"scenario_us", "scenario: 10 watches + 10 triggers on 20 nodes, after the pass", "us",
         "-"},
        {"overhead_pct", "scenario: 10 watches + 10 triggers on 20 nodes: added", "%",
         "< 5 %"}},
       false},
      {"BM_ScenarioOverhead/0",
       "",
       "",
       {{"overhead_pct", "scenario: 10 watches + 10 triggers on 4 nodes: added", "%",
         "< 5 %"}},
       false},
  };
  return all;
}

// A run's time per iteration in the largest unit that keeps it at 1 or more.
std::string time_figure(const benchmark::BenchmarkReporter::Run& run) {
  const char* units[] = {"ns", "us", "ms", "s"};
  // The multiplier is the number of units in a second, so the division gives seconds and 1e9 turns
  // them into nanoseconds: 250 us is 250 / 1e6 * 1e9 = 250,000.
  double time = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
  size_t u = 0;
  // 1,500,000 ns takes two steps to 1.5 and is printed as "1.50 ms". The limit of 3 keeps `u`
  // inside `units`, so times of 1,000 s and more stay in seconds; times below 1 ns stay in
  // nanoseconds.
  while (u < 3 && time >= 1000) {
    time /= 1000;
    ++u;
  }
  return fixed(time, time < 10 ? 2 : 1, units[u]);
}

// Passes every run to the console report and keeps it for the figures.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Without this call the override would silence the console report.
    ConsoleReporter::ReportRuns(runs);
    // Aggregates such as the mean of repetitions, and runs that ended in an error, are left out;
    // each repetition counts as a run of its own. The runs are copied because they are read again
    // only after the benchmarks have finished.
    for (const auto& run : runs)
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) runs_.push_back(run);
  }

  // The figures in the order of specs(), then those of benchmarks without a spec.
  void print_figures() const {
    // Index of the first spec with the run's name, or the size of the list when there is none,
    // which sorts such runs behind the rest.
    auto rank = [](const Run& run) {
      const auto& all = specs();
      size_t i = 0;
      while (i < all.size() && all[i].name != run.benchmark_name()) ++i;
      return i;
    };
    std::vector<Run> runs = runs_;
    // Stable, so that runs of equal rank, such as those without a spec, stay in the order they
    // ran.
    std::stable_sort(runs.begin(), runs.end(),
                     [&](const Run& a, const Run& b) { return rank(a) < rank(b); });
    for (const auto& run : runs) {
      const size_t i = rank(run);
      const Spec* spec = i < specs().size() ? &specs()[i] : nullptr;
      const std::string figure = time_figure(run);
      if (!spec) {
        print_figure(run.benchmark_name(), figure);
        continue;
      }
      if (spec->show_time) print_figure(spec->label, figure, spec->goal);
      for (const auto& c : spec->counters) {
        auto it = run.counters.find(c.counter);
        // A counter the benchmark did not set, or one that came out as NaN or infinity, gives no
        // row instead of a meaningless figure.
        if (it == run.counters.end() || !std::isfinite(it->second.value)) continue;
        print_figure(c.label, fixed(it->second.value * c.scale, c.decimals, c.unit), c.goal);
      }
    }
  }

 private:
  // Filled while the benchmarks run, in that order; print_figures sorts a copy.
  std::vector<Run> runs_;
};

}  // namespace
}  // namespace zeb::bench

int main(int argc, char** argv) {
  // As the simulator does, so that the figures are the program's.
  zeb::keep_freed_memory();
  // Takes the library's own flags out of argv, so whatever is left for the next line is unknown
  // and ends the program before anything is measured.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The plants' own messages would only slow the passes being timed.
  spdlog::set_level(spdlog::level::off);
  zeb::bench::FigureReporter reporter;
  // The reporter passed here takes the place of the default console one and collects the runs, so
  // print_figures has to come after this call.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_figures();
  benchmark::Shutdown();
  return 0;
}
