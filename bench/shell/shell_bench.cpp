// Start-up time and idle memory of the program against a minimal WebKitGTK
// host, and the program's wake-ups while it idles with its window hidden.
// Run on a display with a session bus (scripts/with-display). Each launch
// gets fresh HOME and XDG folders; the two hosts alternate, and the medians
// of the runs are compared.
//
// Start-up: from just before the process is started to the moment its page's
// scripts run (a script both hosts add at the end of the document tells them).
// Memory: PSS summed over the host and every process below it (WebKit's web
// and network processes), 3 s after the page is up; also shown by process,
// and as the tree's resident pages counted once (steady on a shared machine).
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
#include <unordered_set>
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
            for (const char* drop : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR=",
                                     "http_proxy=", "https_proxy=", "all_proxy=", "no_proxy=", "HTTP_PROXY=",
                                     "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY="})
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
        // The program's update check at start goes to a closed loopback port,
        // not to the built-in host.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            env.push_back(std::string(v) + "=http://127.0.0.1:9");
        env.push_back("no_proxy=127.0.0.1,localhost,::1");
        env.push_back("NO_PROXY=127.0.0.1,localhost,::1");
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

// The resident pages of all the processes, each page counted once, read
// from the page frame numbers in /proc/<pid>/pagemap (root only; 0 when they
// cannot be read): their summed PSS if no process outside them mapped the
// same pages. PSS itself splits a library's pages among every process that
// maps them, so other programs' web views on a shared machine move it by
// tens of MB from one run to the next.
double resident_alone_kb(const std::vector<pid_t>& pids) {
    constexpr uint64_t kPage = 4096;
    constexpr uint64_t kPresent = uint64_t{1} << 63;
    constexpr uint64_t kFrameMask = (uint64_t{1} << 55) - 1;
    std::unordered_set<uint64_t> frames;
    std::vector<uint64_t> entries(8192);
    for (pid_t p : pids) {
        const std::string dir = "/proc/" + std::to_string(p);
        const int pagemap = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (pagemap < 0) continue;
        std::ifstream smaps(dir + "/smaps");
        std::string line;
        uint64_t start = 0, end = 0;
        while (std::getline(smaps, line)) {
            unsigned long long a = 0, b = 0, rss = 0;
            if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2 && line.find('-') < line.find(' ')) {
                start = a;
                end = b;
                continue;
            }
            // Only ranges with something resident are read: WebKit reserves
            // gigabytes it never touches.
            if (std::sscanf(line.c_str(), "Rss: %llu", &rss) != 1 || rss == 0) continue;
            for (uint64_t page = start / kPage; page < end / kPage;) {
                const uint64_t n = std::min<uint64_t>(entries.size(), end / kPage - page);
                const auto got = ::pread(pagemap, entries.data(), n * sizeof(uint64_t),
                                         static_cast<off_t>(page * sizeof(uint64_t)));
                if (got <= 0) break;
                const auto read = static_cast<uint64_t>(got) / sizeof(uint64_t);
                for (uint64_t i = 0; i < read; ++i)
                    if ((entries[i] & kPresent) && (entries[i] & kFrameMask)) frames.insert(entries[i] & kFrameMask);
                page += read;
            }
        }
        ::close(pagemap);
    }
    return static_cast<double>(frames.size() * kPage) / 1024.0;
}

// PSS by process: the host itself, WebKit's web and network processes, and
// anything else below it; and the pages of them all counted once.
struct Pss {
    double ui_kb = 0, web_kb = 0, network_kb = 0, other_kb = 0;
    double alone_kb = 0;
    double total_kb() const { return ui_kb + web_kb + network_kb + other_kb; }
};

Pss pss(pid_t root) {
    Pss out;
    const auto pids = tree(root);
    out.alone_kb = resident_alone_kb(pids);
    for (pid_t p : pids) {
        const std::string dir = "/proc/" + std::to_string(p);
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        std::ifstream in(dir + "/smaps_rollup");
        std::string line;
        double kb = 0;
        while (std::getline(in, line))
            if (std::sscanf(line.c_str(), "Pss: %lf", &kb) == 1) break;
        // The kernel cuts names to 15 characters.
        double& slot = p == root                             ? out.ui_kb
                       : comm.starts_with("WebKitWebProces") ? out.web_kb
                       : comm.starts_with("WebKitNetworkPr") ? out.network_kb
                                                             : out.other_kb;
        slot += kb;
    }
    return out;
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
    Pss pss;
};

std::optional<Sample> measure(const std::string& program) {
    Host host(program, {});
    auto at = host.first_script();
    if (!at) return std::nullopt;
    const double ms = static_cast<double>(*at - host.started_ns) / 1e6;
    std::this_thread::sleep_for(3s);
    return Sample{ms, pss(host.pid)};
}

struct Runs {
    std::vector<double> ms, total_mb, ui_mb, web_mb, network_mb, other_mb, alone_mb;
    void add(const Sample& s) {
        ms.push_back(s.ms);
        total_mb.push_back(s.pss.total_kb() / 1024.0);
        ui_mb.push_back(s.pss.ui_kb / 1024.0);
        web_mb.push_back(s.pss.web_kb / 1024.0);
        network_mb.push_back(s.pss.network_kb / 1024.0);
        other_mb.push_back(s.pss.other_kb / 1024.0);
        alone_mb.push_back(s.pss.alone_kb / 1024.0);
    }
};

void StartupAndMemory(benchmark::State& state) {
    const int runs = static_cast<int>(state.range(0));
    Runs app, anchor;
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
                (app_turn ? app : anchor).add(*s);
            }
        }
    }
    const double t = median(app.ms), ta = median(anchor.ms), m = median(app.total_mb), ma = median(anchor.total_mb);
    state.counters["kelmor_ms"] = t;
    state.counters["anchor_ms"] = ta;
    state.counters["kelmor_pss_MB"] = m;
    state.counters["anchor_pss_MB"] = ma;
    std::printf("\nstart-up to first script, median of %d: kelmor %.1f ms, anchor %.1f ms, ratio %.3f (goal <= 1.15)\n",
                runs, t, ta, t / ta);
    std::printf("idle PSS 3 s after the page, median of %d: kelmor %.1f MB, anchor %.1f MB, ratio %.3f (goal <= 1.10)\n",
                runs, m, ma, m / ma);
    std::printf("  medians by process, kelmor / anchor: UI %.1f / %.1f MB, web %.1f / %.1f MB, network %.1f / %.1f MB, "
                "other %.1f / %.1f MB\n",
                median(app.ui_mb), median(anchor.ui_mb), median(app.web_mb), median(anchor.web_mb),
                median(app.network_mb), median(anchor.network_mb), median(app.other_mb), median(anchor.other_mb));
    const double r = median(app.alone_mb), ra = median(anchor.alone_mb);
    std::printf("  resident pages counted once (the PSS sum were no other process sharing them), median: "
                "kelmor %.1f MB, anchor %.1f MB, ratio %.3f (goal <= 1.10)\n",
                r, ra, r / ra);
    for (size_t i = 0; i < app.ms.size(); ++i)
        std::printf("  run %zu: kelmor %.1f ms, PSS %.1f MB (UI %.1f, web %.1f), alone %.1f MB; "
                    "anchor %.1f ms, PSS %.1f MB (UI %.1f, web %.1f), alone %.1f MB\n",
                    i + 1, app.ms[i], app.total_mb[i], app.ui_mb[i], app.web_mb[i], app.alone_mb[i], anchor.ms[i],
                    anchor.total_mb[i], anchor.ui_mb[i], anchor.web_mb[i], anchor.alone_mb[i]);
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
