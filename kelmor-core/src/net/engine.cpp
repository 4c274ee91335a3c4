/*
 * Runs HTTP requests through libcurl on one background thread while callers wait on theirs. start
 * builds an easy handle with its Transfer and queues it; run takes the queues over, drives the
 * multi handle and passes each ended transfer to finish. libcurl's callbacks fill the Transfer on
 * that thread, and the Transfer's mutex and condition variable publish the head and the end to
 * waiting callers. Once queued, a handle is touched only by the engine thread; other threads reach
 * it through the queues and curl_multi_wakeup.
 */
#include "net/engine.h"

#include "base/text.h"

#include <kelmor/version.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace kelmor::providers::http::detail {

namespace {

// How long the engine thread sleeps with no transfer (it is woken for work).
constexpr int kIdleWaitMs = 24 * 60 * 60 * 1000;

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

Transfer::Stage Transfer::wait_head(const runtime::CancelToken& cancel) { return wait(cancel, false); }
Transfer::Stage Transfer::wait_done(const runtime::CancelToken& cancel) { return wait(cancel, true); }

Transfer::Stage Transfer::wait(const runtime::CancelToken& cancel, bool whole) {
    // The callback takes the mutex before it notifies, so a cancel cannot slip in between the
    // check of the condition and the sleep. It is subscribed before the lock below, which it would
    // otherwise wait for.
    auto sub = cancel.on_cancel([this] {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ || (!whole && head_done_) || cancel.cancelled(); });
    // A head that arrived counts even when the body failed afterwards.
    if (!whole && head_done_) return Stage::head;
    // Asked before cancellation, so a transfer that has ended wins over a cancel that came at the
    // same time.
    if (done_) return Stage::done;
    return Stage::cancelled;
}

// libcurl calls this for each header line on the engine thread. status_ and headers_ are written
// without the lock, since they become valid for callers only when head_done_ is set under it.
size_t Transfer::on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t total = size * n;
    // Once the head is handed out, later lines (trailers) are left alone.
    if (t->head_done_) return total;
    const std::string_view line = strip_line_end(std::string_view(data, total));
    if (line.substr(0, 5) == "HTTP/") {
        // Every status line starts a new head: only the final one counts.
        t->headers_.clear();
        t->status_ = 0;
        const auto space = line.find(' ');
        // In "HTTP/1.1 200 OK" the space is at 8 and the code is characters 9 to 11. A line too
        // short for three digits leaves the status at 0.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            unsigned code = 0;
            for (char c : line.substr(space + 1, 3))
                code = code * 10 + static_cast<unsigned>(c >= '0' && c <= '9' ? c - '0' : 0);
            t->status_ = static_cast<uint16_t>(code);
        }
    } else if (line.empty()) {
        // The blank line ends a head. After an interim 1xx it publishes nothing, and the next
        // status line starts over.
        if (t->status_ >= 200) {
            std::lock_guard lock(t->mutex_);
            t->head_done_ = true;
            t->changed_.notify_all();
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        // Repeated names stay separate entries, in order of arrival.
        t->headers_.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                 std::string(trim_ows(line.substr(colon + 1))));
    }
    return total;
}

size_t Transfer::on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t total = size * n;
    const bool success = t->status_ >= 200 && t->status_ <= 299;
    const size_t limit = success ? t->answer_limit_ : t->error_limit_;
    // body_ never grows past limit, so the subtraction cannot wrap: with 90 of 100 bytes held, 10
    // more fit and 11 are refused.
    if (total > limit - t->body_.size()) {
        // Any other count than `total` makes libcurl stop reading at once.
        t->too_large_ = true;
        return 0;
    }
    t->body_.append(data, total);
    return total;
}

size_t Transfer::on_read(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // A count of 0 tells libcurl that the body is over.
    const size_t got = t->request_body_.read(t->request_read_, std::span(data, size * n));
    t->request_read_ += got;
    return got;
}

// A reused connection that turns out dead makes curl send the body again.
int Transfer::on_seek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->request_body_.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    // Body::read works from any position, so rewinding only moves the offset. An offset equal to
    // the size is allowed and makes the next read return 0.
    t->request_read_ = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

Result<std::shared_ptr<Engine>, std::string> Engine::create(Options options) {
    // Does not touch libcurl yet; errors of the set-up come out of start.
    return std::shared_ptr<Engine>(new Engine(std::move(options)));
}

Engine::Engine(Options options) : options_(std::move(options)) {}

// libcurl's global state (OpenSSL's with it), the multi handle and the
// transfer thread come with the first request: a client that nothing asks
// yet costs no memory and no thread.
std::optional<std::string> Engine::set_up() {
    std::lock_guard lock(mutex_);
    // Later requests leave here. After a failed curl_multi_init multi_ is still null, so the next
    // request tries again.
    if (multi_) return std::nullopt;
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    // Done once per process, across all engines. The result is kept, so a failure is reported to
    // every later caller too.
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK) return std::string(curl_easy_strerror(global));
    multi_ = curl_multi_init();
    if (!multi_) return std::string("the HTTP client could not be set up");
    thread_ = std::thread([this] { run(); });
    return std::nullopt;
}

Engine::~Engine() {
    {
        std::lock_guard lock(mutex_);
        // Without a multi handle no thread was started, so there is nothing to join.
        if (!multi_) return;
        stopping_ = true;
    }
    // An idle thread may sleep for hours and must be woken to see stopping_. run uses multi_ until
    // it returns, so the cleanup has to follow the join.
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
}

Result<std::shared_ptr<Transfer>, std::string> Engine::start(Outgoing request) {
    if (auto failed = set_up()) return unexpected(std::move(*failed));
    auto t = std::make_shared<Transfer>();
    CURL* easy = curl_easy_init();
    if (!easy) return unexpected(std::string("the HTTP client could not start a request"));
    t->easy_ = easy;
    // Moved in before the options are set: libcurl keeps plain pointers to the body, the error
    // buffer and the callback data, so they must live in the Transfer.
    t->request_body_ = std::move(request.body);
    t->answer_limit_ = request.answer_limit;
    t->error_limit_ = request.error_limit;

    curl_slist* list = nullptr;
    const auto add = [&](const std::string& line) {
        // A failed append leaves the old list as it was; keeping list then lets it be freed below.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next) list = next;
        return next != nullptr;
    };
    bool ok = true;
    // libcurl sends "name;" as a header with an empty value, while "name:" would remove the
    // header.
    for (const auto& [name, value] : request.headers) ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
    // Never wait for "100 Continue" before sending a large body.
    ok = ok && add("Expect:");
    t->header_list_ = list;
    if (!ok) {
        curl_slist_free_all(list);
        curl_easy_cleanup(easy);
        return unexpected(std::string("the HTTP client is out of memory"));
    }

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for time-outs, which does not go with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back as its 3xx status.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // The system proxy is honoured (libcurl reads https_proxy and no_proxy),
    // but its own "200 Connection established" must never pass for the
    // provider's answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (request.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    if (request.post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // With an explicit size the body may hold zero bytes, and one read through on_read has a
        // known length.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body_.size()));
        if (t->request_body_.borrows()) {
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
            curl_easy_setopt(easy, CURLOPT_READDATA, t.get());
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, t.get());
        } else {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body_.own().data());
        }
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    CURLM* multi = nullptr;
    {
        std::lock_guard lock(mutex_);
        // From here on the handle belongs to the engine thread. The shared_ptr in the queue keeps
        // the Transfer alive behind the raw pointers given to libcurl.
        to_add_.push_back(t);
        multi = multi_;
    }
    curl_multi_wakeup(multi);
    return t;
}

void Engine::abandon(const std::shared_ptr<Transfer>& transfer) {
    CURLM* multi = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Only queued: the handle is freed later, on the engine thread. If the transfer has ended
        // by then, its easy_ is null and run skips it.
        to_remove_.push_back(transfer);
        multi = multi_;
    }
    curl_multi_wakeup(multi);
}

void Engine::finish(CURL* easy, CURLcode code, const char* why) {
    auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& t) { return t->easy_ == easy; });
    if (it == active_.end()) return;
    std::shared_ptr<Transfer> t = std::move(*it);
    active_.erase(it);
    // libcurl wants an easy handle taken out of the multi handle before it is cleaned up. The
    // header list is freed last, as the handle points at it.
    curl_multi_remove_handle(multi_, easy);
    std::optional<Failure> failure;
    if (code != CURLE_OK) {
        Failure f;
        f.timed_out = code == CURLE_OPERATION_TIMEDOUT;
        // Only a cancel and the shutdown pass why, so it marks the failure as cancelled.
        f.cancelled = why != nullptr;
        if (why) f.text = why;
        else if (code == CURLE_WRITE_ERROR && t->too_large_) f.text = "the answer was too large";
        else f.text = t->error_[0] ? std::string(t->error_) : std::string(curl_easy_strerror(code));
        failure = std::move(f);
    }
    curl_easy_cleanup(easy);
    curl_slist_free_all(t->header_list_);
    t->easy_ = nullptr;
    t->header_list_ = nullptr;
    // The failure is stored before done_ under one lock, so a woken waiter sees the whole outcome.
    std::lock_guard lock(t->mutex_);
    t->failure_ = std::move(failure);
    t->done_ = true;
    t->changed_.notify_all();
}

void Engine::run() {
    pthread_setname_np(pthread_self(), "kelmor-http");
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> adds, removes;
        bool stop = false;
        {
            std::lock_guard lock(mutex_);
            // Queues and flag are taken in one step: requests queued before the stop are still
            // added and then ended after the loop, so their waiters wake up.
            adds.swap(to_add_);
            removes.swap(to_remove_);
            stop = stopping_;
        }
        for (auto& t : adds) {
            if (curl_multi_add_handle(multi_, t->easy_) == CURLM_OK) {
                active_.push_back(std::move(t));
            } else {
                // finish looks the transfer up in active_, so one that could not be added goes in
                // first. It is copied, not moved, because the next line still reads t.
                active_.push_back(t);
                finish(t->easy_, CURLE_FAILED_INIT);
            }
        }
        // Comes after the adds, so a request started and abandoned within one round is found in
        // active_.
        for (auto& t : removes)
            if (t->easy_) finish(t->easy_, CURLE_ABORTED_BY_CALLBACK, "the request was cancelled");
        if (stop) break;

        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        // Handle and result are passed by value, as the message is no longer valid once finish
        // removes the handle.
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
            if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
        // Every change reaches this thread through curl_multi_wakeup and libcurl
        // shortens the wait to its own timers, so an idle client sleeps until
        // it is needed instead of waking every second.
        curl_multi_poll(multi_, nullptr, 0, active_.empty() ? kIdleWaitMs : 1000, nullptr);
    }
    while (!active_.empty()) finish(active_.front()->easy_, CURLE_ABORTED_BY_CALLBACK, "the HTTP client was shut down");
}

}  // namespace kelmor::providers::http::detail
