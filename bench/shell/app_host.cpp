// The program's own start-up, with the benchmark's script added to its page.
// With --record-answers first it also prints every command the page sends and
// the program's answer, and every event it gets: the benchmark gives the
// anchor these answers (shell_bench.cpp).
#include "bench_script.h"
#include "run.h"

#include <cstring>

int main(int argc, char** argv) {
    const bool record = argc > 1 && std::strcmp(argv[1], "--record-answers") == 0;
    if (record) {
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    kelmor::desktop::RunOptionsForTesting options;
    options.after_setup = [record](kelmor::desktop::Shell& shell) {
        auto* w = shell.app->window("main");
        if (!w) return;
        kelmor::bench::watch_first_script(w->view());
        if (record) kelmor::bench::record_answers(w->view());
    };
    kelmor::desktop::run(argc, argv, std::move(options));
}
