// Runs every benchmark, then prints each registered ratio to its anchor.
#include "compare.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

namespace kelmor::bench {
namespace {

struct Pair {
    std::string benchmark, anchor;
    double target;
};

std::vector<Pair>& pairs() {
    static std::vector<Pair> v;
    return v;
}

// Console output as usual, and the real time per iteration of every run.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& seconds() const { return seconds_; }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

bool compare(std::string benchmark, std::string anchor, double target) {
    pairs().push_back({std::move(benchmark), std::move(anchor), target});
    return true;
}

}  // namespace kelmor::bench

int main(int argc, char** argv) {
    using namespace kelmor::bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recorder reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nratio to anchor (time ÷ anchor's time; target in brackets)\n");
    int missed = 0;
    for (const Pair& p : pairs()) {
        const auto a = reporter.seconds().find(p.benchmark);
        const auto b = reporter.seconds().find(p.anchor);
        if (a == reporter.seconds().end() || b == reporter.seconds().end()) continue;  // filtered out
        const double ratio = a->second / b->second;
        const bool ok = ratio <= p.target;
        missed += ok ? 0 : 1;
        std::printf("  %-44s vs %-36s %6.2f  (≤ %.2f) %s\n", p.benchmark.c_str(), p.anchor.c_str(), ratio, p.target,
                    ok ? "ok" : "MISSED");
    }
    if (missed) std::printf("%d target(s) missed\n", missed);
    return 0;
}
