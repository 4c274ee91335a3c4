// Runs every benchmark, then prints each registered ratio to its anchor (the
// median real time over the repetitions of one ÷ that of the other) and each
// figure held to a goal (a counter's median over the repetitions).
#include "compare.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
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

struct Goal {
    std::string benchmark, other, counter;  // other: empty for the counter itself
    double target;
};

std::vector<Goal>& goals() {
    static std::vector<Goal> v;
    return v;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// What one benchmark's runs said: the time of each repetition, and the
// library's own median when it computed one. With
// --benchmark_report_aggregates_only only the latter reaches the reporter.
struct Times {
    std::vector<double> repetitions;  // seconds per iteration
    std::optional<double> median;
    int64_t count = 0;  // repetitions asked for
    // The same for each counter.
    std::map<std::string, std::vector<double>> counter_repetitions;
    std::map<std::string, double> counter_median;

    std::optional<double> typical() const {
        if (median) return median;
        if (repetitions.empty()) return std::nullopt;
        return kelmor::bench::median(repetitions);
    }
    std::optional<double> typical(const std::string& counter) const {
        if (const auto it = counter_median.find(counter); it != counter_median.end()) return it->second;
        const auto it = counter_repetitions.find(counter);
        if (it == counter_repetitions.end() || it->second.empty()) return std::nullopt;
        return kelmor::bench::median(it->second);
    }
};

// Console output as usual, and the real time per iteration of every run.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            Times& t = times_[r.run_name.str()];
            // In seconds, so a pair may use different display units.
            const double seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            t.count = r.repetitions;
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                t.repetitions.push_back(seconds);
                for (const auto& [name, c] : r.counters) t.counter_repetitions[name].push_back(c.value);
            } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                t.median = seconds;
                for (const auto& [name, c] : r.counters) t.counter_median[name] = c.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const Times* find(const std::string& name) const {
        const auto it = times_.find(name);
        return it == times_.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, Times> times_;
};

// The machine's 1, 5 and 15 minute load averages, to read the figures by.
std::string load_average() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "unknown";
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) return "unknown";
    std::string s(line);
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field) end = s.find(' ', end + (field ? 1 : 0));
    return s.substr(0, end);
}

}  // namespace

bool compare(std::string benchmark, std::string anchor, double target) {
    pairs().push_back({std::move(benchmark), std::move(anchor), target});
    return true;
}

bool goal(std::string benchmark, std::string counter, double target) {
    goals().push_back({std::move(benchmark), {}, std::move(counter), target});
    return true;
}

bool goal(std::string benchmark, std::string other, std::string counter, double target) {
    goals().push_back({std::move(benchmark), std::move(other), std::move(counter), target});
    return true;
}

}  // namespace kelmor::bench

int main(int argc, char** argv) {
    using namespace kelmor::bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recorder reporter;
    const std::string load_before = load_average();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nload average (1, 5, 15 min) at the start: %s; at the end: %s; %u processors\n", load_before.c_str(),
                load_average().c_str(), std::thread::hardware_concurrency());

    std::printf("\nratio to anchor (median time ÷ anchor's median time; target in brackets)\n");
    int missed = 0;
    for (const Pair& p : pairs()) {
        const Times* a = reporter.find(p.benchmark);
        const Times* b = reporter.find(p.anchor);
        if (!a || !b || !a->typical() || !b->typical()) continue;  // filtered out or failed
        const double ratio = *a->typical() / *b->typical();
        const bool ok = ratio <= p.target;
        missed += ok ? 0 : 1;
        std::printf("  %-44s vs %-36s %6.2f  (≤ %.2f) %s, %lld repetition(s)\n", p.benchmark.c_str(), p.anchor.c_str(),
                    ratio, p.target, ok ? "ok" : "MISSED", static_cast<long long>(std::min(a->count, b->count)));
    }
    std::printf("\nfigures held to a goal (median over the repetitions; goal in brackets)\n");
    for (const Goal& g : goals()) {
        const Times* t = reporter.find(g.benchmark);
        const Times* o = g.other.empty() ? nullptr : reporter.find(g.other);
        const auto mine = t ? t->typical(g.counter) : std::nullopt;
        const auto below = o ? o->typical(g.counter) : std::nullopt;
        if (!mine || (!g.other.empty() && !below)) continue;  // filtered out or failed
        const double value = g.other.empty() ? *mine : *mine / *below;
        const std::string what = g.other.empty() ? g.benchmark : g.benchmark + " vs " + g.other;
        const bool ok = value <= g.target;
        missed += ok ? 0 : 1;
        std::printf("  %-58s %-22s %9.3f  (≤ %g) %s, %lld repetition(s)\n", what.c_str(), g.counter.c_str(), value,
                    g.target, ok ? "ok" : "MISSED", static_cast<long long>(t->count));
    }
    if (missed) std::printf("%d target(s) missed\n", missed);
    return 0;
}
