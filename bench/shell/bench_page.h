// bench_page.h — what both benchmark hosts add to their page: a script that
// tells the host when the page's scripts run, and one that tells it what the
// page shows, through a message handler of their own, and the line the host
// prints then.
#pragma once

#include <time.h>

#include <cstdio>

namespace kelmor::bench {

inline constexpr const char* kBenchHandler = "kelmorBench";
// A message without a space is the first script; any other is a line to print.
inline constexpr const char* kBenchScript =
    "window.webkit.messageHandlers.kelmorBench.postMessage(String(performance.now()));";

// "shape <elements> <hash>" each time the document has been still for 300 ms
// after a change: the hash covers each element's tag, id and classes in
// document order, so two hosts drawing the same view print the same line.
inline constexpr const char* kShapeScript = R"js((() => {
  const say = (line) => window.webkit.messageHandlers.kelmorBench.postMessage(line);
  let last = "", timer = 0;
  const shape = () => {
    const all = document.querySelectorAll("*");
    let h = 0x811c9dc5;
    for (const e of all) {
      const s = e.tagName + "#" + e.id + "." + e.getAttribute("class") + ";";
      for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 0x01000193) >>> 0;
    }
    const line = "shape " + all.length + " " + h.toString(16);
    if (line !== last) say(line);
    last = line;
  };
  const later = () => { clearTimeout(timer); timer = setTimeout(shape, 300); };
  new MutationObserver(later).observe(document, { subtree: true, childList: true, attributes: true });
  later();
})();)js";

// "answer {cmd, args, answer}" for each command the page sends and "event
// {name, payload}" for each event it gets.
inline constexpr const char* kRecordScript = R"js((() => {
  const say = (kind, value) => window.webkit.messageHandlers.kelmorBench.postMessage(kind + " " + JSON.stringify(value));
  const handler = window.webkit.messageHandlers.kelmor;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    const reply = post(message);
    reply.then((answer) => say("answer", { cmd: message.cmd, args: message.args, answer }));
    return reply;
  };
  let emit;
  Object.defineProperty(window, "__kelmorEmit", {
    configurable: true,
    get: () => emit && ((name, payload) => { say("event", { name, payload }); return emit(name, payload); }),
    set: (f) => { emit = f; },
  });
})();)js";

// "first-script <CLOCK_MONOTONIC nanoseconds>" on standard output.
inline void say_first_script() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    std::printf("first-script %lld\n", static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
    std::fflush(stdout);
}

}  // namespace kelmor::bench
