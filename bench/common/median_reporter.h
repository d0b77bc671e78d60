// Console reporter that keeps each benchmark's time (the median when repeated)
// so that a benchmark can print its ratios against the peer of the same run.
#ifndef ZEL_BENCH_MEDIAN_REPORTER_H
#define ZEL_BENCH_MEDIAN_REPORTER_H

#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace zel::bench {

class MedianReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so that saved figures stay plain text.
    MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            std::string name = r.run_name.function_name + "/" + r.run_name.args;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                times_[name] = r.GetAdjustedRealTime();
                medians_.insert(name);
            } else if (r.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
                times_[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The time of "<function>/<args>", or 0 when it did not run.
    double Get(const std::string &name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> times_;
    std::set<std::string> medians_;
};

// The body of a benchmark program's main: runs the benchmarks through the
// reporter R, then prints its ratios (R::PrintRatios) under the heading.
template <class R>
int RunAndPrintRatios(int argc, char **argv, const char *heading) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    R reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%s\n", heading);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace zel::bench

#endif  // ZEL_BENCH_MEDIAN_REPORTER_H
