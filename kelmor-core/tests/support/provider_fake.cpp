/*
 * Runs a real HTTP or HTTPS server on a loopback port that plays the providers, records their
 * requests and answers from a script or a callback. The pre-routing step protects multipart bodies
 * from the library's parser; the common handler then builds a FakeRequest, gets its reply from
 * handle and writes it out, late or cut short if asked. Clients made by http() note what they
 * send, and handle pairs these notes with arriving requests by method and target. The mutex guards
 * what the test's threads and the server's share: requests, notes, script, callback and the
 * stopping flag.
 */
#include "support/provider_fake.h"

#include "support/temp_dir.h"

#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kelmor::testing {

namespace {

// The fake's own marker: a multipart body is kept raw by hiding its type
// from the server library, which would otherwise parse it and drop the order.
constexpr const char* kHiddenType = "X-Kelmor-Fake-Content-Type";

// Header names ignore case; only ASCII letters are folded, so the locale has no say.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (l(a[i]) != l(b[i])) return false;
    }
    return true;
}

// Other programs on the machine may reach a fake's port by chance (a port
// they probed and then lost to this listener); only paths under a provider
// prefix are this test's own requests.
bool is_provider_path(std::string_view target) {
    for (std::string_view prefix :
         {"/openai/", "/gemini/", "/mistral/", "/google-speech/", "/google-tts/", "/elevenlabs/", "/anthropic/"})
        if (target.starts_with(prefix)) return true;
    return false;
}

bool is_library_header(std::string_view name) {
    // The server library adds these to the headers itself; the client never sent them.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// The value of a parameter such as name="x" in a header value.
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
    // Whatever precedes the first semicolon is skipped: in form-data; name="a"; filename="b.wav"
    // the key filename gives b.wav. A quoted value runs to the next quote and so may hold
    // semicolons. The key must match in case.
    size_t i = 0;
    while (i < value.size()) {
        const auto semi = value.find(';', i);
        if (semi == std::string_view::npos) return std::nullopt;
        i = semi + 1;
        while (i < value.size() && value[i] == ' ') ++i;
        const auto eq = value.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view k = value.substr(i, eq - i);
        i = eq + 1;
        std::string v;
        if (i < value.size() && value[i] == '"') {
            ++i;
            while (i < value.size() && value[i] != '"') v.push_back(value[i++]);
            ++i;
        } else {
            while (i < value.size() && value[i] != ';') v.push_back(value[i++]);
        }
        if (k == key) return v;
    }
    return std::nullopt;
}

void run(const std::string& command) {
    // The openssl calls discard their stderr, so the command in the exception is the only clue to
    // a failure.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A throwaway authority and a server certificate signed by it: the server presents cert and key,
// and clients are given ca to check them. Needs the openssl program on the PATH.
struct TestCa {
    TempDir dir;
    std::string ca, cert, key;

    TestCa() {
        const std::string d = dir.path().string();
        ca = d + "/ca.pem";
        cert = d + "/server.pem";
        key = d + "/server.key";
        {
            // The inner block closes the stream, so the extensions are on disk before openssl
            // reads them.
            std::ofstream ext(d + "/ext.cnf");
            // root() names the server by its address, which a client checks against an IP entry of
            // subjectAltName.
            ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n";
        }
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run("openssl req -x509" + ec + " -keyout '" + d + "/ca.key' -out '" + ca +
            "' -days 2 -subj /CN=Kelmor-Test-CA -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
        run("openssl req" + ec + " -keyout '" + key + "' -out '" + d + "/server.csr' -subj /CN=127.0.0.1 2>/dev/null");
        run("openssl x509 -req -in '" + d + "/server.csr' -CA '" + ca + "' -CAkey '" + d +
            "/ca.key' -CAcreateserial -out '" + cert + "' -days 2 -extfile '" + d + "/ext.cnf' 2>/dev/null");
    }
};

// Made once and kept to the end, since fakes of later tests use it too; its
// folder goes at exit, and only in the process that made it (a forked child
// that exits must not take it from the parent).
const TestCa& test_ca() {
    static TestCa* ca = [] {
        // Never deleted, so the exit handler has to remove the folder.
        auto* made = new TestCa();
        // Both are static because atexit takes a plain function, and a lambda with captures does
        // not convert to one.
        static const pid_t owner = ::getpid();
        static const std::filesystem::path folder = made->dir.path();
        std::atexit([] {
            std::error_code ec;
            if (::getpid() == owner) std::filesystem::remove_all(folder, ec);
        });
        return made;
    }();
    return *ca;
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    // The first match wins; header_count tells whether a name was repeated.
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

size_t FakeRequest::header_count(std::string_view name) const {
    size_t n = 0;
    for (const auto& h : headers) n += same_name(h.first, name) ? 1 : 0;
    return n;
}

std::vector<std::pair<std::string, std::string>> FakeRequest::fields() const {
    std::vector<std::pair<std::string, std::string>> out;
    // Keeps the order of the body and repeated names, so a test can check both; file parts are
    // included.
    for (const auto& p : parts) out.emplace_back(p.name, p.data);
    return out;
}

FakeReply FakeReply::json(std::string body, int status) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::text(std::string body, int status) {
    FakeReply r = json(std::move(body), status);
    r.content_type = "text/plain";
    return r;
}

// Reads strictly, so that a malformed body gives an error and not a guess. At the top of each
// turn, at stands just behind a delimiter: a closing mark there ends the body, a line end opens
// another part. As the delimiter was matched in full, at never passes the body's end and substr
// cannot throw.
Result<std::vector<FakePart>, std::string> parse_multipart(std::string_view body, std::string_view content_type) {
    const auto boundary = parameter(content_type, "boundary");
    if (!boundary || boundary->empty()) return unexpected(std::string("no boundary"));
    const std::string delim = "--" + *boundary;
    if (body.substr(0, delim.size()) != delim)
        return unexpected(std::string("the body does not open with the boundary"));
    std::vector<FakePart> parts;
    size_t at = delim.size();
    for (;;) {
        // The closing mark must be the last thing in the body; text after it is an error.
        if (body.substr(at, 4) == "--\r\n" && at + 4 == body.size()) return parts;
        if (body.substr(at, 2) != "\r\n") return unexpected("no line end after a boundary at " + std::to_string(at));
        at += 2;
        const auto head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos) return unexpected(std::string("a part without its blank line"));
        FakePart part;
        std::string_view head = body.substr(at, head_end - at);
        while (!head.empty()) {
            const auto eol = head.find("\r\n");
            const std::string_view line = head.substr(0, eol);
            head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) return unexpected("a bad part header: " + std::string(line));
            std::string name(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (same_name(name, "Content-Disposition")) {
                if (value.substr(0, 9) != "form-data") return unexpected("not form-data: " + std::string(value));
                part.name = parameter(value, "name").value_or("");
                part.filename = parameter(value, "filename");
            } else if (same_name(name, "Content-Type")) {
                part.content_type = std::string(value);
            }
            part.headers.emplace_back(std::move(name), std::string(value));
        }
        at = head_end + 4;
        // The line end before a delimiter belongs to the delimiter, not to the data: with boundary
        // B, the bytes abc\r\n--B give the data abc. The 2 added to next below skips that line
        // end.
        const auto next = body.find("\r\n" + delim, at);
        if (next == std::string_view::npos) return unexpected(std::string("a part without its closing boundary"));
        part.data = std::string(body.substr(at, next - at));
        parts.push_back(std::move(part));
        at = next + 2 + delim.size();
    }
}

ProviderFake::ProviderFake(Tls tls) : tls_(tls) {
    if (tls == Tls::on) {
        const auto& ca = test_ca();
        server_ = std::make_unique<httplib::SSLServer>(ca.cert.c_str(), ca.key.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    server_->set_keep_alive_timeout(2);
    // Must happen before routing, as the library reads and parses the body on its way to the
    // handler. Unhandled lets the request go on to the handler below.
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (req.is_multipart_form_data()) {
            // The library's Request object is ours to change here.
            auto& mutable_req = const_cast<httplib::Request&>(req);
            const std::string type = req.get_header_value("Content-Type");
            mutable_req.headers.erase("Content-Type");
            mutable_req.headers.emplace(kHiddenType, type);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        // Turned away before handle, so a stray request is neither recorded nor uses up a scripted
        // reply.
        if (!is_provider_path(req.target)) {
            res.status = 404;
            res.set_content("not a provider path", "text/plain");
            return;
        }
        FakeRequest r;
        r.method = req.method;
        r.target = req.target;
        const auto q = req.target.find('?');
        // Without a question mark q is npos, and substr then gives the whole target. For
        // /openai/x?a=1 the path is /openai/x and the query a=1.
        r.path = req.target.substr(0, q);
        r.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
        r.remote_port = req.remote_port;
        r.body = req.body;
        for (const auto& [name, value] : req.headers) {
            if (is_library_header(name)) continue;
            // Put back under its real name, so tests see the header the client sent.
            if (name == kHiddenType) r.headers.emplace_back("Content-Type", value);
            else r.headers.emplace_back(name, value);
        }
        // A body that does not parse is still recorded and answered; the test finds the reason in
        // multipart_error.
        if (req.has_header(kHiddenType)) {
            auto parts = parse_multipart(r.body, req.get_header_value(kHiddenType));
            if (parts) r.parts = std::move(*parts);
            else r.multipart_error = parts.error();
        }
        FakeReply reply;
        handle(r, reply);
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex_);
            // A wait on the condition and not a sleep, so the destructor can cut a long delay
            // short.
            stopping_cv_.wait_for(lock, reply.delay, [&] { return stopping_; });
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (reply.cut_after) {
            const size_t cut = std::min(*reply.cut_after, reply.body.size());
            // Shared with the content provider, which runs after this handler has returned and
            // reply is gone.
            auto body = std::make_shared<std::string>(reply.body);
            const bool hold = reply.hold;
            // Announces the full length but sends only the first cut bytes: a body of 100 with
            // cut_after 40 promises 100 and delivers 40. Returning false then makes the library
            // give up the response, so the client sees it break off.
            res.set_content_provider(body->size(), reply.content_type,
                                     [this, body, cut, hold](size_t, size_t, httplib::DataSink& sink) {
                                         sink.write(body->data(), cut);
                                         if (hold) {
                                             std::unique_lock lock(mutex_);
                                             // With hold the connection stays open and silent
                                             // until the fake is destroyed, so the client must run
                                             // into its own time limit.
                                             stopping_cv_.wait(lock, [&] { return stopping_; });
                                         }
                                         return false;
                                     });
        } else {
            res.set_content(reply.body, reply.content_type.c_str());
        }
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    // The system picks a free port, so several fakes can run at once. The port is known before
    // listening starts, and root() builds on it.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the provider fake could not bind a port");
    // The constructor returns only once the server is running, so a request or a stop right
    // afterwards finds it up.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ProviderFake::~ProviderFake() {
    {
        std::lock_guard lock(mutex_);
        // Set before the server is stopped: a handler waiting in a hold ends only by this flag,
        // and join would wait for it forever.
        stopping_ = true;
        stopping_cv_.notify_all();
    }
    server_->stop();
    thread_.join();
}

void ProviderFake::handle(const FakeRequest& request, FakeReply& out) {
    std::function<FakeReply(const FakeRequest&)> f;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        const std::string seen = request.method + " " + request.target;
        // Takes the oldest note with the same method and target and erases it, so identical
        // requests pair up in the order they were noted. A request without a note, such as one
        // from another client, keeps the defaults.
        for (auto it = sent_.begin(); it != sent_.end(); ++it) {
            if (it->seen != seen) continue;
            requests_.back().time_limit = it->time_limit;
            requests_.back().client_headers = std::move(it->headers);
            sent_.erase(it);
            break;
        }
        // Scripted replies go first, each used once and in order; the callback serves only when
        // the script is empty.
        if (!script_.empty()) {
            out = std::move(script_.front());
            script_.pop_front();
            return;
        }
        // Copied so that it can be called without the lock: the callback may then use the fake's
        // own methods, which take the same mutex. Requests on several connections can run it at
        // the same time.
        f = answer_;
    }
    out = f ? f(request) : FakeReply::text("no reply scripted", 404);
}

void ProviderFake::reply(FakeReply r) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(r));
}

void ProviderFake::answer(std::function<FakeReply(const FakeRequest&)> f) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier callback; scripted replies still waiting are served before it.
    answer_ = std::move(f);
}

std::vector<FakeRequest> ProviderFake::requests() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, as the server may add requests while the caller reads.
    return requests_;
}

FakeRequest ProviderFake::request(size_t i) const {
    std::lock_guard lock(mutex_);
    if (i >= requests_.size()) throw std::out_of_range("the fake saw fewer requests");
    return requests_[i];
}

size_t ProviderFake::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::string ProviderFake::root() const {
    return std::string(tls_ == Tls::on ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

providers::http::Endpoints ProviderFake::endpoints() const {
    return providers::http::Endpoints::under_root_for_testing(root());
}

providers::Http ProviderFake::http(std::chrono::milliseconds connect_timeout) {
    providers::Http::Options options;
    options.connect_timeout = connect_timeout;
    if (tls_ == Tls::on) options.ca_file = ca_file();
    // Holds a pointer to this fake, so the client must not send once the fake is gone.
    options.observe_for_testing = [this](const providers::http::Request& r) {
        // The target is what follows the scheme and the authority.
        const auto authority = r.url().find("//");
        // The search starts behind the two slashes, or it would stop at them: after http: they
        // stand at 5, so it starts at 7 and finds the slash that opens the path.
        const auto path = r.url().find('/', authority == std::string::npos ? 0 : authority + 2);
        const std::string target = path == std::string::npos ? "/" : r.url().substr(path);
        const char* method = r.method() == providers::http::Method::post ? "POST" : "GET";
        std::lock_guard lock(mutex_);
        // Must be spelled exactly as handle builds seen, method, space and target with its query,
        // or the two never pair.
        sent_.push_back({std::string(method) + " " + target, r.time_limit(), r.headers()});
    };
    auto h = providers::Http::create(endpoints(), options);
    if (!h) throw std::runtime_error(h.error().message());
    return std::move(*h);
}

// Makes the certificates on the first call, even if no TLS fake exists yet.
const std::string& ProviderFake::ca_file() { return test_ca().ca; }

}  // namespace kelmor::testing
