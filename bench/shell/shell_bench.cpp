// Start-up time and idle memory of the program against a minimal WebKitGTK
// host, and the program's wake-ups while it idles with its window hidden.
// Run on a display with a session bus (scripts/with-display). Each launch
// gets fresh HOME and XDG folders; the two hosts alternate, and the medians
// of the runs are compared.
//
// The anchor (minimal_host.cpp) keeps WebKit's defaults and answers the
// page's start-up commands with the answers the program gave them in a first
// launch of the same run (with --record-answers), on this machine, so both
// draw the same first view of a new user: the benchmark checks that the two
// documents hold the same elements and stops when they do not. With
// --same-view it only makes that check, with one launch of each host
// (`make test` runs it, so a benchmark that can no longer compare fails
// where it is built).
//
// Start-up: from just before the process is started to the moment its page's
// scripts run (a script both hosts add at the end of the document tells them).
// Memory: PSS summed over the host and every process below it (WebKit's web
// and network processes), 3 s after the page is up; also shown by process,
// and as the tree's resident pages counted once (steady on a shared machine);
// then by process and mapping, where the two differ most.
//
// What the program's own choices change here, measured one at a time with
// this benchmark: drawing without hardware acceleration takes the GL driver
// (Mesa's llvmpipe on a machine without a GPU) and its buffers out of the web
// process, about 80 of its 190 MB. FFmpeg's libraries loaded at the first
// decoding instead of linked take about 9 MB of resident pages (and some
// sixty libraries) off the UI process. The document-viewer cache model makes
// no difference 3 s after start (one local document fills no cache yet); it
// keeps WebKit's page and memory caches from growing later. WebKit's
// memory-pressure settings change nothing at idle: with a limit of 100 MB
// looked at every second, the resident pages stayed the same (the web
// process holds nothing yet that pressure would release), so the program
// keeps WebKit's. The program's code: the optimised build
// drops unused functions and data at link time and exports no symbols. The
// rest of the UI process's extra is the program's own code and data and
// OpenSSL, set up for the update check that a new user's page makes at
// start (the HTTP client itself sets up libcurl with its first request).
// Start-up: the page is asked for before the program's setup runs, so
// WebKit starts its processes while the settings, services, tray and
// shortcut are set up (about a tenth of the start-up, more on a loaded
// machine).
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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kApp = KELMOR_BENCH_APP_HOST;
const std::string kAnchor = KELMOR_BENCH_MINIMAL_HOST;
// How long a page is left after its first script before it is looked at.
constexpr auto kSettle = 3s;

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
            for (const char* drop :
                 {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR=", "http_proxy=",
                  "https_proxy=", "all_proxy=", "no_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY="})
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

    // Reads what the host printed so far, waiting up to `wait` for more:
    // the bytes read, 0 when there were none, -1 once it closed its output.
    long read_more(std::chrono::milliseconds wait) {
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
        char chunk[4096];
        const auto n = ::read(out, chunk, sizeof chunk);
        if (n <= 0) return -1;
        printed.append(chunk, static_cast<size_t>(n));
        return n;
    }

    // The text after `prefix` of every whole line that begins with it.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> found;
        for (size_t at = 0, nl; (nl = printed.find('\n', at)) != std::string::npos; at = nl + 1)
            if (printed.compare(at, prefix.size(), prefix) == 0)
                found.push_back(printed.substr(at + prefix.size(), nl - at - prefix.size()));
        return found;
    }

    // The text after the last whole line that begins with `prefix`.
    std::optional<std::string> last_line(const std::string& prefix) const {
        std::optional<std::string> found;
        for (size_t at = 0, nl; (nl = printed.find('\n', at)) != std::string::npos; at = nl + 1)
            if (printed.compare(at, prefix.size(), prefix) == 0)
                found = printed.substr(at + prefix.size(), nl - at - prefix.size());
        return found;
    }

    // The time of the page's first script, from the host's own line.
    std::optional<long long> first_script(std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto line = last_line("first-script ")) return std::stoll(*line);
            if (read_more(100ms) < 0) return std::nullopt;
        }
        return std::nullopt;
    }

    // What the page shows once it has been answered at least `answers`
    // commands (as a host started with --record-answers says) and has been
    // still after the last answer, not before `at_least` after its first
    // script; nothing when that did not come within the bound.
    std::optional<std::string> settled_shape(size_t answers, std::chrono::milliseconds at_least,
                                             std::chrono::milliseconds bound = 60s) {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const auto since = std::chrono::steady_clock::now() - start;
            const size_t last_answer = printed.rfind("\nanswer ");
            const size_t last_shape = printed.rfind("\nshape ");
            const bool still = last_shape != std::string::npos &&
                               (last_answer == std::string::npos || last_shape > last_answer) &&
                               printed.find('\n', last_shape + 1) != std::string::npos;
            if (since >= at_least && still && lines("answer ").size() >= answers) return last_line("shape ");
            if (since > bound || read_more(100ms) < 0) return std::nullopt;
        }
    }

    // What the page shows now: its elements and their hash (bench_page.h).
    std::string shape() {
        while (read_more(0ms) > 0) {
        }
        return last_line("shape ").value_or("none");
    }

    std::string printed;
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
enum Process { kUi, kWeb, kNetwork, kOther, kProcesses };
constexpr const char* kProcessNames[kProcesses] = {"UI", "web", "network", "other"};

struct Pss {
    double ui_kb = 0, web_kb = 0, network_kb = 0, other_kb = 0;
    double alone_kb = 0;
    // By process and mapping: a library by its file name, "[heap]",
    // "[stack]", "anonymous" (malloc arenas, JavaScript heaps, thread stacks)
    // and other files by name.
    std::map<std::string, double> by_mapping[kProcesses];
    double total_kb() const { return ui_kb + web_kb + network_kb + other_kb; }
};

// What a mapping's line in /proc/<pid>/smaps names, grouped as above.
std::string mapping_name(const std::string& header) {
    // start-end perms offset dev inode [name]
    std::istringstream in(header);
    std::string range, perms, offset, dev, inode, name;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in >> std::ws, name);
    if (name.empty()) return "anonymous";
    if (name.starts_with("[anon:")) return "anonymous";
    if (name.starts_with("[")) return name.starts_with("[stack") ? "[stack]" : name;
    if (name.starts_with("/memfd:")) return "memfd";
    const auto slash = name.rfind('/');
    std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    if (const auto so = file.find(".so"); so != std::string::npos) file.resize(so + 3);
    return file;
}

void add_mappings(pid_t pid, std::map<std::string, double>& into) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, current;
    while (std::getline(smaps, line)) {
        unsigned long long a = 0, b = 0;
        double kb = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2 && line.find('-') < line.find(' '))
            current = mapping_name(line);
        else if (std::sscanf(line.c_str(), "Pss: %lf", &kb) == 1) into[current] += kb;
    }
}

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
        const Process which = p == root                             ? kUi
                              : comm.starts_with("WebKitWebProces") ? kWeb
                              : comm.starts_with("WebKitNetworkPr") ? kNetwork
                                                                    : kOther;
        (which == kUi        ? out.ui_kb
         : which == kWeb     ? out.web_kb
         : which == kNetwork ? out.network_kb
                             : out.other_kb) += kb;
        add_mappings(p, out.by_mapping[which]);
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
    std::string shape;
};

std::optional<Sample> measure(const std::string& program, const std::vector<std::string>& args) {
    Host host(program, args);
    auto at = host.first_script();
    if (!at) return std::nullopt;
    const double ms = static_cast<double>(*at - host.started_ns) / 1e6;
    std::this_thread::sleep_for(kSettle);
    Pss taken = pss(host.pid);
    return Sample{ms, std::move(taken), host.shape()};
}

// The program's answers to its page's commands, from one launch that
// records them until its page has been still after the last one (and for as
// long as a page is left to settle at least), in a file the anchor reads
// (bench_page.h); made once a run, and empty when the program did not start.
class Answers {
public:
    static const Answers& get() {
        static const Answers answers;
        return answers;
    }
    ~Answers() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return !file_.empty(); }
    // How many commands the page sent.
    size_t count() const { return count_; }
    // The anchor's arguments.
    std::vector<std::string> anchor_args() const { return {"--answers", file_.string()}; }

private:
    Answers() {
        Host host(kApp, {"--record-answers"});
        if (!host.first_script() || !host.settled_shape(0, kSettle)) return;
        std::string table;
        for (const auto& line : host.lines("answer ")) table += line + "\n";
        count_ = host.lines("answer ").size();
        char templ[] = "/tmp/kelmor-bench-answers-XXXXXX";
        if (table.empty() || !::mkdtemp(templ)) return;
        dir_ = templ;
        std::ofstream(dir_ / "answers") << table;
        file_ = dir_ / "answers";
    }
    std::filesystem::path dir_, file_;
    size_t count_ = 0;
};

// Whether the two hosts drew the same view in every run; says what each
// drew, and in each run where they differ.
bool same_view(const char* when, const std::vector<std::string>& app, const std::vector<std::string>& anchor) {
    std::unordered_set<std::string> drawn(app.begin(), app.end());
    drawn.insert(anchor.begin(), anchor.end());
    std::printf("\ndocuments %s (elements, hash of their tags, ids and classes): kelmor %s, anchor %s%s\n", when,
                app.front().c_str(), anchor.front().c_str(),
                drawn.size() == 1 ? " (the same in every run)" : " (they DIFFER)");
    if (drawn.size() == 1) return true;
    for (size_t i = 0; i < app.size(); ++i)
        std::printf("  run %zu: kelmor %s, anchor %s\n", i + 1, app[i].c_str(), anchor[i].c_str());
    return false;
}

struct Runs {
    std::vector<double> ms, total_mb, ui_mb, web_mb, network_mb, other_mb, alone_mb;
    std::vector<std::string> shapes;
    std::map<std::string, double> mapping_kb[kProcesses];  // summed over the runs
    void add(const Sample& s) {
        shapes.push_back(s.shape);
        for (int p = 0; p < kProcesses; ++p)
            for (const auto& [name, kb] : s.pss.by_mapping[p]) mapping_kb[p][name] += kb;
        ms.push_back(s.ms);
        total_mb.push_back(s.pss.total_kb() / 1024.0);
        ui_mb.push_back(s.pss.ui_kb / 1024.0);
        web_mb.push_back(s.pss.web_kb / 1024.0);
        network_mb.push_back(s.pss.network_kb / 1024.0);
        other_mb.push_back(s.pss.other_kb / 1024.0);
        alone_mb.push_back(s.pss.alone_kb / 1024.0);
    }
};

// Where the two differ, by process and mapping: the means over the runs,
// the largest differences first.
void print_breakdown(const Runs& app, const Runs& anchor) {
    const double n = static_cast<double>(app.ms.size());
    for (int p = 0; p < kProcesses; ++p) {
        std::map<std::string, std::pair<double, double>> both;
        for (const auto& [name, kb] : app.mapping_kb[p]) both[name].first = kb / n / 1024.0;
        for (const auto& [name, kb] : anchor.mapping_kb[p]) both[name].second = kb / n / 1024.0;
        if (both.empty()) continue;
        std::vector<std::pair<std::string, std::pair<double, double>>> rows(both.begin(), both.end());
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
            return std::abs(a.second.first - a.second.second) > std::abs(b.second.first - b.second.second);
        });
        double kelmor_only = 0;
        for (const auto& [name, mb] : rows)
            if (mb.second == 0) kelmor_only += mb.first;
        std::printf("  %s process, PSS by mapping, mean kelmor / anchor (largest differences; %.1f MB in mappings "
                    "only kelmor has):\n",
                    kProcessNames[p], kelmor_only);
        for (size_t i = 0; i < rows.size() && i < 12; ++i)
            std::printf("    %-34s %7.2f / %7.2f MB  %+7.2f\n", rows[i].first.c_str(), rows[i].second.first,
                        rows[i].second.second, rows[i].second.first - rows[i].second.second);
    }
}

void StartupAndMemory(benchmark::State& state) {
    const int runs = static_cast<int>(state.range(0));
    const Answers& answers = Answers::get();
    if (!answers.ok()) {
        state.SkipWithError("the program did not start to give its answers");
        return;
    }
    Runs app, anchor;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            // Alternating, and each pair in both orders.
            for (int k = 0; k < 2; ++k) {
                const bool app_turn = (i % 2 == 0) == (k == 0);
                auto s = app_turn ? measure(kApp, {}) : measure(kAnchor, answers.anchor_args());
                if (!s) {
                    state.SkipWithError("a host did not report its first script");
                    return;
                }
                (app_turn ? app : anchor).add(*s);
            }
        }
    }
    // Both must have drawn the same view, or the comparison says nothing.
    if (!same_view("3 s after the page", app.shapes, anchor.shapes)) {
        state.SkipWithError("the two hosts did not draw the same view");
        return;
    }
    const double t = median(app.ms), ta = median(anchor.ms), m = median(app.total_mb), ma = median(anchor.total_mb);
    state.counters["kelmor_ms"] = t;
    state.counters["anchor_ms"] = ta;
    state.counters["kelmor_pss_MB"] = m;
    state.counters["anchor_pss_MB"] = ma;
    std::printf("start-up to first script, median of %d: kelmor %.1f ms, anchor %.1f ms, ratio %.3f (goal <= 1.0)\n",
                runs, t, ta, t / ta);
    std::printf("idle PSS 3 s after the page, median of %d: kelmor %.1f MB, anchor %.1f MB, ratio %.3f (goal <= 1.0)\n",
                runs, m, ma, m / ma);
    std::printf("  medians by process, kelmor / anchor: UI %.1f / %.1f MB, web %.1f / %.1f MB, network %.1f / %.1f MB, "
                "other %.1f / %.1f MB\n",
                median(app.ui_mb), median(anchor.ui_mb), median(app.web_mb), median(anchor.web_mb),
                median(app.network_mb), median(anchor.network_mb), median(app.other_mb), median(anchor.other_mb));
    const double r = median(app.alone_mb), ra = median(anchor.alone_mb);
    std::printf("  resident pages counted once (the PSS sum were no other process sharing them), median: "
                "kelmor %.1f MB, anchor %.1f MB, ratio %.3f (goal <= 1.0)\n",
                r, ra, r / ra);
    std::printf("  the program's engine settings where the anchor keeps WebKit's defaults: hardware acceleration "
                "never (no GL driver nor GL buffers in the web process), the document-viewer cache model; its own "
                "loading: FFmpeg at the first decoding, libcurl's set-up at the first request\n");
    print_breakdown(app, anchor);
    for (size_t i = 0; i < app.ms.size(); ++i)
        std::printf("  run %zu: kelmor %.1f ms, PSS %.1f MB (UI %.1f, web %.1f), alone %.1f MB; "
                    "anchor %.1f ms, PSS %.1f MB (UI %.1f, web %.1f), alone %.1f MB\n",
                    i + 1, app.ms[i], app.total_mb[i], app.ui_mb[i], app.web_mb[i], app.alone_mb[i], anchor.ms[i],
                    anchor.total_mb[i], anchor.ui_mb[i], anchor.web_mb[i], anchor.alone_mb[i]);
}
BENCHMARK(StartupAndMemory)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

// Context switches of the host's threads over 10 s after it settled, listed by thread.
std::optional<long> idle_switches(const std::string& program, const std::vector<std::string>& args, const char* what) {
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
    const Answers& answers = Answers::get();
    if (!answers.ok()) {
        state.SkipWithError("the program did not start to give its answers");
        return;
    }
    std::optional<long> app, anchor;
    for (auto _ : state) {
        app = idle_switches(kApp, {"--autostart"}, "the program started at login");
        // WebKit's own timers in a host that does nothing else, for comparison.
        anchor = idle_switches(kAnchor, answers.anchor_args(), "the minimal host");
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

// One launch of each host, their documents compared as the benchmark
// compares them, each once it has been answered every command the page sent
// and been still since (on a loaded machine that may be later than the
// benchmark looks): 0 when they are the same.
int check_same_view() {
    const Answers& answers = Answers::get();
    if (!answers.ok()) {
        std::printf("the program did not start to give its answers\n");
        return 1;
    }
    std::vector<std::string> shapes;
    for (const bool app : {true, false}) {
        std::vector<std::string> args = app ? std::vector<std::string>{} : answers.anchor_args();
        args.push_back("--record-answers");
        Host host(app ? kApp : kAnchor, args);
        const char* name = app ? "the program" : "the anchor";
        if (!host.first_script()) {
            std::printf("%s did not report its first script:\n%s\n", name, host.printed.c_str());
            return 1;
        }
        const auto shape = host.settled_shape(answers.count(), kSettle);
        if (!shape) {
            std::printf("%s was not answered the %zu commands of the program's first launch, or did not settle:\n%s\n",
                        name, answers.count(), host.printed.c_str());
            return 1;
        }
        shapes.push_back(*shape);
    }
    if (!same_view("once answered and still, 3 s after the page at the earliest", {shapes[0]}, {shapes[1]})) {
        std::printf("the two hosts did not draw the same view\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--same-view") == 0) return check_same_view();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
