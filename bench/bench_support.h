// What the benchmark programs share: loading the shipped models and a
// reporter that keeps each benchmark's median for the summary tables.
#ifndef ROZUZ_BENCH_SUPPORT_H
#define ROZUZ_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rozuz.h"

namespace rozuz_bench {

// The text of inst/models/<name>.lua.
inline std::string model_script(const char *name)
{
  std::ifstream in(std::string(ROZUZ_MODELS) + "/" + name + ".lua", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loaded model, or null when the script does not load.
inline tarn_model *load_script(const std::string &text)
{
  tarn_model *m = nullptr;
  if (tarn_model_alloc(text.data(), static_cast<int>(text.size()), &m) != TARN_OK) {
    tarn_model_free(m);
    return nullptr;
  }
  return m;
}

inline tarn_model *load_model(const char *name) { return load_script(model_script(name)); }

// The console output as usual, and the median of each benchmark: `ns` in the
// benchmark's own time unit (ns unless it sets another), `seconds` in seconds.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> ns, seconds;
  void ReportRuns(const std::vector<Run> &runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs)
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name == "median") {
        ns[r.run_name.function_name] = r.GetAdjustedRealTime();
        seconds[r.run_name.function_name] =
            r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
  }
};

} // namespace rozuz_bench

#endif
