// Start-up time and idle memory of the program against a minimal WebKitGTK
// host, and the program's wake-ups while it idles with its window hidden.
// Run on a display with a session bus (scripts/with-display). Each launch
// gets fresh HOME and XDG folders; the two hosts alternate, and the medians
// of the runs are compared.
//
// Start-up: from just before the process is started to the moment its page's
// scripts run (a script both hosts add at the end of the document tells them).
// Memory: PSS summed over the host and every process below it (WebKit's web
// and network processes), 3 s after the page is up.
// Wake-ups: context switches of every thread of the program over 10 s,
// counted from /proc/<pid>/task/*/status, after it has settled for 3 s.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kApp = KELMOR_BENCH_APP_HOST;
const std::string kAnchor = KELMOR_BENCH_MINIMAL_HOST;

long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct Host {
    pid_t pid = -1;
    int out = -1;
    std::filesystem::path dir;
    long long started_ns = 0;

    Host(const std::string& program, const std::vector<std::string>& args) {
        char templ[] = "/tmp/kelmor-bench-XXXXXX";
        dir = ::mkdtemp(templ);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            for (const char* drop : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR="})
                if (kv.starts_with(drop)) kv.clear();
            if (!kv.empty()) env.push_back(kv);
        }
        for (const char* sub : {"config", "data", "cache", "run"}) std::filesystem::create_directories(dir / sub);
        ::chmod((dir / "run").c_str(), 0700);
        env.push_back("HOME=" + dir.string());
        env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
        env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
        env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
        env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
        std::vector<char*> c_argv{const_cast<char*>(program.c_str())}, c_env;
        for (const auto& a : args) c_argv.push_back(const_cast<char*>(a.c_str()));
        c_argv.push_back(nullptr);
        for (auto& e : env) c_env.push_back(e.data());
        c_env.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        started_ns = now_ns();
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ::dup2(fds[1], STDOUT_FILENO);
            ::execve(c_argv[0], c_argv.data(), c_env.data());
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        ::close(fds[1]);
        out = fds[0];
    }

    ~Host() {
        ::kill(-pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ::close(out);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The time of the page's first script, from the host's own line.
    std::optional<long long> first_script(std::chrono::milliseconds timeout = 60s) {
        std::string buffer;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[512];
            const auto n = ::read(out, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer.append(chunk, static_cast<size_t>(n));
            const auto at = buffer.find("first-script ");
            const auto nl = at == std::string::npos ? at : buffer.find('\n', at);
            if (nl != std::string::npos) return std::stoll(buffer.substr(at + 13, nl - at - 13));
        }
        return std::nullopt;
    }
};

std::vector<pid_t> tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
            if (p <= 0) continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state;
            int ppid = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[p] = ppid;
        }
        ::closedir(d);
    }
    std::vector<pid_t> out;
    for (const auto& [p, pp] : parent) {
        for (pid_t q = p; q > 1; q = parent.count(q) ? parent[q] : 0)
            if (q == root) {
                out.push_back(p);
                break;
            }
    }
    return out;
}

double pss_kb(pid_t root) {
    double total = 0;
    for (pid_t p : tree(root)) {
        std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
        std::string key;
        double kb = 0;
        while (in >> key) {
            if (key == "Pss:") {
                in >> kb;
                total += kb;
                break;
            }
        }
    }
    return total;
}

// Context switches by thread ("name/tid" → count).
std::map<std::string, long> switches(pid_t pid) {
    std::map<std::string, long> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        std::string line, name;
        long n = 0;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:")) name = line.substr(6);
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                n += std::stol(line.substr(line.find(':') + 1));
        }
        out[name + "/" + task.path().filename().string()] = n;
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Sample {
    double ms;
    double pss_mb;
};

std::optional<Sample> measure(const std::string& program) {
    Host host(program, {});
    auto at = host.first_script();
    if (!at) return std::nullopt;
    const double ms = static_cast<double>(*at - host.started_ns) / 1e6;
    std::this_thread::sleep_for(3s);
    return Sample{ms, pss_kb(host.pid) / 1024.0};
}

void StartupAndMemory(benchmark::State& state) {
    const int runs = static_cast<int>(state.range(0));
    std::vector<double> app_ms, anchor_ms, app_mb, anchor_mb;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            // Alternating, and each pair in both orders.
            for (int k = 0; k < 2; ++k) {
                const bool app_turn = (i % 2 == 0) == (k == 0);
                auto s = measure(app_turn ? kApp : kAnchor);
                if (!s) {
                    state.SkipWithError("a host did not report its first script");
                    return;
                }
                (app_turn ? app_ms : anchor_ms).push_back(s->ms);
                (app_turn ? app_mb : anchor_mb).push_back(s->pss_mb);
            }
        }
    }
    const double t = median(app_ms), ta = median(anchor_ms), m = median(app_mb), ma = median(anchor_mb);
    state.counters["kelmor_ms"] = t;
    state.counters["anchor_ms"] = ta;
    state.counters["kelmor_pss_MB"] = m;
    state.counters["anchor_pss_MB"] = ma;
    std::printf("\nstart-up to first script, median of %d: kelmor %.1f ms, anchor %.1f ms, ratio %.3f (goal <= 1.15)\n",
                runs, t, ta, t / ta);
    std::printf("idle PSS 3 s after the page, median of %d: kelmor %.1f MB, anchor %.1f MB, ratio %.3f (goal <= 1.10)\n",
                runs, m, ma, m / ma);
    for (size_t i = 0; i < app_ms.size(); ++i)
        std::printf("  run %zu: kelmor %.1f ms %.1f MB, anchor %.1f ms %.1f MB\n", i + 1, app_ms[i], app_mb[i],
                    anchor_ms[i], anchor_mb[i]);
}
BENCHMARK(StartupAndMemory)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

// Context switches of the host's threads over 10 s after it settled, listed by thread.
std::optional<long> idle_switches(const std::string& program, const std::vector<std::string>& args,
                                  const char* what) {
    Host host(program, args);
    if (!host.first_script()) return std::nullopt;
    std::this_thread::sleep_for(3s);
    const auto before = switches(host.pid);
    std::this_thread::sleep_for(10s);
    const auto after = switches(host.pid);
    long total = 0;
    std::printf("\ncontext switches over 10 s, %s:\n", what);
    for (const auto& [thread, n] : after) {
        const long was = before.count(thread) ? before.at(thread) : 0;
        if (n - was > 0) std::printf("  %-28s %ld\n", thread.c_str(), n - was);
        total += n - was;
    }
    std::printf("  total %ld over %zu threads\n", total, after.size());
    return total;
}

void IdleWakeUps(benchmark::State& state) {
    std::optional<long> app, anchor;
    for (auto _ : state) {
        app = idle_switches(kApp, {"--autostart"}, "the program with its window hidden");
        // WebKit's own timers in a host that does nothing else, for comparison.
        anchor = idle_switches(kAnchor, {}, "the minimal host");
    }
    if (!app || !anchor) {
        state.SkipWithError("a host did not report its first script");
        return;
    }
    state.counters["kelmor_switches_10s"] = static_cast<double>(*app);
    state.counters["anchor_switches_10s"] = static_cast<double>(*anchor);
    std::printf("idle wake-ups over 10 s: kelmor %ld, minimal WebKitGTK host %ld "
                "(goal: none from the program's own threads)\n",
                *app, *anchor);
}
BENCHMARK(IdleWakeUps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
