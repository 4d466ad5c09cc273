// Laying out the monitor's schematic, once per plant at the first request: the demo plant, a
// plant of 150 nodes in four material lines (goal: under 1 s) and one of 1,000 nodes (beyond
// dot's limit of 400 linked nodes: plain layers).
#include <benchmark/benchmark.h>

#include <string>

#include "zeblib/config/structure.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/monitor/schematic.h"

namespace zeb::schematic_bench {
namespace {

Map keys(std::initializer_list<std::pair<const char*, Value>> items) {
  Map m;
  for (const auto& [k, v] : items) m.set(k, v);
  return m;
}

// `lines` material lines, each `silos` silos over `bins` weighed bins onto one belt into the
// mixer, then the chute and the truck.
Structure line_plant(int lines, int silos, int bins) {
  Structure s;
  s.set("Mixer1", Value(keys({{"_type", Value("Conveyer3")}, {"sink", Value("Chute1")}})));
  s.set("Chute1", Value(keys({{"_type", Value("Chute")}, {"sink", Value("Final")}})));
  s.set("Final", Value(keys({{"_type", Value("Final")}})));
  for (int l = 0; l < lines; ++l) {
    const std::string line = std::to_string(l);
    s.set("Belt" + line, Value(keys({{"_type", Value("Conveyer3")}, {"sink", Value("Mixer1")}})));
    for (int b = 0; b < bins; ++b) {
      const std::string bin = "Bin" + line + "_" + std::to_string(b);
      s.set(bin, Value(keys({{"_type", Value("Conveyer3")}, {"sink", Value("Belt" + line)},
                             {"scale", Value("Scale" + line + "_" + std::to_string(b))}})));
      s.set("Scale" + line + "_" + std::to_string(b), Value(keys({{"_type", Value("Scale")}})));
      for (int i = 0; i < silos / bins; ++i)
        s.set("Silo" + line + "_" + std::to_string(b) + "_" + std::to_string(i),
              Value(keys({{"_type", Value("Conveyer3")}, {"sink", Value(bin)}})));
    }
  }
  return s;
}

void lay_out_plant(benchmark::State& state, const Structure& stru) {
  NodeMap objs = make_objs(stru, class_table());
  PathGraph graph = path_graph(objs);
  for (auto _ : state) {
    Schematic s = lay_out(graph);
    benchmark::DoNotOptimize(s);
  }
  state.counters["nodes"] = static_cast<double>(graph.nodes.size());
}

void BM_SchematicDemo(benchmark::State& state) {
  lay_out_plant(state,
                structure_from_structure_hjson_pre(std::string(ZEB_EXAMPLES_DIR) +
                                                   "/demo/structure.hjson"));
}
BENCHMARK(BM_SchematicDemo)->Unit(benchmark::kMillisecond);

void BM_Schematic150(benchmark::State& state) { lay_out_plant(state, line_plant(4, 30, 3)); }
BENCHMARK(BM_Schematic150)->Unit(benchmark::kMillisecond);

void BM_Schematic1000(benchmark::State& state) { lay_out_plant(state, line_plant(10, 80, 8)); }
BENCHMARK(BM_Schematic1000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zeb::schematic_bench
