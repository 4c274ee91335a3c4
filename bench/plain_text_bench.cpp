// Markdown and HTML into plain text, on an ordinary document and on the
// documents that would make a careless scanner go over the text once per tag
// (quotes that never let a tag end, comments without one of their two ends,
// a script never closed) or once per line. Target: each conversion of 4 MiB
// costs at most 8 times the same conversion of 1 MiB; one pass makes it 4,
// a pass per tag 16.
#include "compare.h"
#include "kept_buffers.h"
#include "readaloud/plain_text.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

namespace kelmor::text_file {
namespace {

struct Kind {
    const char* name;
    bool html;
    std::string_view unit;
};

constexpr Kind kKinds[] = {
    {"html_page", true, "<p class=\"a\">Some <b>bold</b> text &amp; a <a href='x'>link</a>.</p>\n<!-- c -->\n"},
    {"html_quotes", true, "<a b=\">\"x"},
    {"html_comments", true, "<!-- a --!>b<!---->"},
    {"html_script", true, "<script>x</scripty>"},
    {"markdown_page", false, "# Title\n\nA line with [a link](http://x) and **bold**.\n- [x] item\n1. step\n\n"},
    {"markdown_brackets", false, "[a](b [c"},
};

std::string document(const Kind& kind, size_t bytes) {
    std::string s;
    s.reserve(bytes + kind.unit.size());
    while (s.size() < bytes) s += kind.unit;
    return s;
}

void BM_convert(benchmark::State& state) {
    const Kind& kind = kKinds[state.range(0)];
    const std::string doc = document(kind, static_cast<size_t>(state.range(1)) << 20);
    const bench::KeptBuffers kept;
    for (auto _ : state) benchmark::DoNotOptimize(kind.html ? from_html(doc) : from_markdown(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    state.SetLabel(kind.name);
}

constexpr int kKindCount = static_cast<int>(std::size(kKinds));

void sizes(benchmark::internal::Benchmark* b) {
    for (int kind = 0; kind < kKindCount; ++kind) {
        b->Args({kind, 1});
        b->Args({kind, 4});
    }
}

BENCHMARK(BM_convert)->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

bool register_pairs() {
    using kelmor::bench::compare;
    const auto name = [](const char* bm, int kind, int mib) {
        return std::string(bm) + "/" + std::to_string(kind) + "/" + std::to_string(mib) + "/real_time";
    };
    for (int kind = 0; kind < kKindCount; ++kind) {
        compare(name("BM_convert", kind, 4), name("BM_convert", kind, 1), 8.0);
    }
    return true;
}
const bool kCompared = register_pairs();

}  // namespace
}  // namespace kelmor::text_file
