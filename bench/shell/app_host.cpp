// The program's own start-up, with the benchmark's script added to its page.
#include "bench_script.h"
#include "run.h"

int main(int argc, char** argv) {
    kelmor::desktop::RunOptionsForTesting options;
    options.after_setup = [](kelmor::desktop::Shell& shell) {
        if (auto* w = shell.app->window("main")) kelmor::bench::watch_first_script(w->view());
    };
    kelmor::desktop::run(argc, argv, std::move(options));
}
