// bench_page.h — what both benchmark hosts add to their page: a script that
// tells the host when the page's scripts run, and one that tells it what the
// page shows, through a message handler of their own, and the line the host
// prints then; and the program's answers to the page as the anchor reads them.
#pragma once

#include <time.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace kelmor::bench {

inline constexpr const char* kBenchHandler = "kelmorBench";
// A message without a space is the first script; any other is a line to print.
inline constexpr const char* kBenchScript =
    "window.webkit.messageHandlers.kelmorBench.postMessage(String(performance.now()));";

// "shape <elements> <hash>" each time the document has been still for 300 ms
// after a change: the hash covers each element's tag, id and classes in
// document order, so two hosts drawing the same view print the same line.
// Where the answers are printed too, also once the document has been still
// after each answer, changed or not.
inline constexpr const char* kShapeScript = R"js((() => {
  const say = (line) => window.webkit.messageHandlers.kelmorBench.postMessage(line);
  let last = "", timer = 0, again = false;
  const shape = () => {
    const all = document.querySelectorAll("*");
    let h = 0x811c9dc5;
    for (const e of all) {
      const s = e.tagName + "#" + e.id + "." + e.getAttribute("class") + ";";
      for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 0x01000193) >>> 0;
    }
    const line = "shape " + all.length + " " + h.toString(16);
    if (line !== last || again) say(line);
    last = line;
    again = false;
  };
  const later = () => { clearTimeout(timer); timer = setTimeout(shape, 300); };
  new MutationObserver(later).observe(document, { subtree: true, childList: true, attributes: true });
  document.addEventListener("kelmor-bench-answered", () => { again = true; later(); });
  later();
})();)js";

// "answer <cmd>\t<reply>" for each command the page sends, with the reply as
// the page receives it (the anchor's table is made of these, see
// read_answer_lines), and "event {name, payload}" for each event it gets.
inline constexpr const char* kRecordScript = R"js((() => {
  const say = (line) => window.webkit.messageHandlers.kelmorBench.postMessage(line);
  const handler = window.webkit.messageHandlers.kelmor;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    const reply = post(message);
    reply.then((answer) => {
      say("answer " + message.cmd + "\t" + (typeof answer === "string" ? answer : JSON.stringify(answer)));
      document.dispatchEvent(new Event("kelmor-bench-answered"));
    });
    return reply;
  };
  let emit;
  Object.defineProperty(window, "__kelmorEmit", {
    configurable: true,
    get: () => emit && ((name, payload) => { say("event " + JSON.stringify({ name, payload })); return emit(name, payload); }),
    set: (f) => { emit = f; },
  });
})();)js";

// The anchor's answers, one line "<cmd>\t<reply>" a command (the first
// reply to a command when it was asked more than once); false when a line
// is not of that form.
inline bool read_answer_lines(std::string_view text, std::map<std::string, std::string>& into) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) return false;
        into.emplace(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return true;
}

// "first-script <CLOCK_MONOTONIC nanoseconds>" on standard output.
inline void say_first_script() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    std::printf("first-script %lld\n", static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
    std::fflush(stdout);
}

}  // namespace kelmor::bench
