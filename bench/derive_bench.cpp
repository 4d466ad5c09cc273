// Derivation time of a plant from its INI files: the realistic test plant, and a large one with
// 4 material classes x 10 bins x 20 silos and 20 thermometers (goal: under 50 ms).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "zeblib/derive/derive.h"
#include "zeblib/link/signals.h"

namespace zeb::derive_bench {
namespace {

namespace fs = std::filesystem;

// Times how long it takes to turn three INI files into a structure, once for files from the test
// data and once for a generated plant. The generated files are written on first use into a
// temporary folder and reused by later calls, since the benchmark library may call a benchmark
// function several times while it settles the iteration count. Both benchmarks only prepare paths
// and hand them to one shared timing loop, which also reports the node count.
const std::string kConfig = std::string(ZEB_TEST_DATA_DIR) + "/config/";

// Removes the large plant's folder when the program ends.
struct RemoveAtExit {
  fs::path dir;
  ~RemoveAtExit() {
    // The error code overload reports a failed removal here instead of throwing, as an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Writes the large plant's three files once and returns their folder.
const fs::path& large_plant() {
  static const fs::path dir = [] {
    // The process id keeps two runs at the same time out of each other's folder.
    fs::path d = fs::temp_directory_path() / ("zeb-derive-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::string base =
        "[Structure]\nMixers=1\nLifts=1\nConveyers=1\nReservoirs=1\n"
        "[General]\nWeighingConveyer=0\n";
    std::string di = "[BinaryInput_Signals]\n", dout = "[BinaryOutput_Signals]\nO_Rsv1AGGopen=1\n",
                ai = "[AnalogInput_Signals]\n";
    std::string params, settings_off = "[AnalogInput_Offsets]\n",
                        settings_coef = "[AnalogInput_Coefficients]\n";
    // Running signal numbers, shared by all classes so that none is given out twice. Outputs start
    // at 2 because O_Rsv1AGGopen already holds 1. A class takes 50 outputs (3 for each of 10 bins,
    // 1 for each of 20 silos), so the first uses 2 to 51 and the next starts at 52.
    int next_do = 2, next_di = 0, next_ai = 0;
    for (int i = 1; i <= 20; ++i)
      ai += "Thermometer" + std::to_string(i) + "=" + std::to_string(next_ai++) + "\n";
    for (const zeb::MaterialClass& mc : zeb::kMaterialClasses) {
      const std::string cls(mc.name), abbr(mc.abbreviation);
      base += "[" + cls + "]\nScales=10\nBins=10\nSilos=20\nMoistureProbes=0\n";
      for (int b = 1; b <= 10; ++b) {
        base += "[" + cls + "_Bin" + std::to_string(b) +
                "]\nCorrespondingScale=" + std::to_string(b) +
                "\nSilos=20\nFastSilo=1,2\nVibrationSilo=3\n";
        // The thermometers took analog inputs 0 to 19, so the first class's scales get 20 to 29.
        ai += cls + "_Scale" + std::to_string(b) + "=" + std::to_string(next_ai++) + "\n";
        dout += "O_Bin" + std::to_string(b) + abbr + "open=" + std::to_string(next_do++) + "\n";
        dout += "O_Bin" + std::to_string(b) + abbr + "fast=" + std::to_string(next_do++) + "\n";
        dout += "O_Bin" + std::to_string(b) + abbr + "aid=" + std::to_string(next_do++) + "\n";
        di += "I_Bin" + std::to_string(b) + abbr + "closed=" + std::to_string(next_di++) + "\n";
        params += "[" + cls + "_Bin" + std::to_string(b) + "]\nCapacity=1000\nClose_Delay=1\n";
        params += "[" + cls + "_Scale" + std::to_string(b) + "]\nRange=3000\nTolerance=5\n";
      }
      // silo s pours into bin (s - 1) / 2 + 1, two silos a bin
      for (int s = 1; s <= 20; ++s) {
        const int b = (s - 1) / 2 + 1;
        dout += "O_" + abbr + std::to_string(s) + "intoBin" + std::to_string(b) + "=" +
                std::to_string(next_do++) + "\n";
        // These numbers carry a minus sign. The bins of the first class have used 0 to 9 by now,
        // so the first silo is written as -10 and zero never needs a sign.
        di += "I_" + abbr + std::to_string(s) + "intoBin" + std::to_string(b) + "closed=-" +
              std::to_string(next_di++) + "\n";
        params += "[" + cls + "_Bin" + std::to_string(b) + "_Silo" + std::to_string(s) +
                  "]\nHumidity_Theoretical=2.5\nThermometer_Number=" + std::to_string(s) +
                  "\nBatch_Fine=10\n";
      }
    }
    // Must follow the class loop: only then is next_ai the full count, giving every analog input
    // one offset and one coefficient.
    for (int i = 0; i < next_ai; ++i) {
      settings_off += "Offset" + std::to_string(i) + "=" + std::to_string(i) + "\n";
      settings_coef += "Coefficient" + std::to_string(i) + "=0.5\n";
    }
    params += "[Miscellaneous]\nConveyer_Empty_Duration=8.0\n";
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the folder is returned.
    std::ofstream(d / "base.ini") << base << di << dout << ai;
    std::ofstream(d / "parameters.ini") << params;
    std::ofstream(d / "settings.ini") << settings_off << settings_coef;
    return d;
  }();
  // Built after the folder is filled and only once, so the files outlive every benchmark run that
  // reads them.
  static const RemoveAtExit cleanup{dir};
  return dir;
}

void derive(benchmark::State& state, const std::string& base, const std::string& parameters,
            const std::string& settings) {
  spdlog::set_level(spdlog::level::off);
  size_t nodes = 0;
  for (auto _ : state) {
    // The structure is also destroyed inside the loop, so freeing it counts towards the measured
    // time.
    const zeb::Structure s = zeb::structure_from_base_ini_pre(base, parameters, settings);
    nodes = s.size();
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  spdlog::set_level(spdlog::level::off);
}

void BM_DeriveRealisticPlant(benchmark::State& state) {
  derive(state, kConfig + "base.ini", kConfig + "parameters.ini", kConfig + "settings.ini");
}
BENCHMARK(BM_DeriveRealisticPlant)->Unit(benchmark::kMillisecond);

void BM_DeriveLargePlant(benchmark::State& state) {
  // Called before the timing loop starts, which keeps writing the files out of the result.
  const fs::path& d = large_plant();
  derive(state, (d / "base.ini").string(), (d / "parameters.ini").string(),
         (d / "settings.ini").string());
}
BENCHMARK(BM_DeriveLargePlant)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zeb::derive_bench
