#include "net/http.h"

#include "base/base64.h"
#include "base/text.h"
#include "support/connect_proxy.h"
#include "support/matchers.h"
#include "support/provider_fake.h"

#include <gtest/gtest.h>

#include <kelmor/version.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelmor::providers::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::ProviderFake;
using Kind = ProviderError::Kind;

constexpr std::string_view kKey = "sk-test-key";

TEST(StatusError, FollowsTheStatusAndBodyRules) {
    struct Case {
        uint16_t status;
        std::string body;
        ProviderError want;
    };
    // clang-format off
    const Case cases[] = {
        {401, "", ProviderError::invalid_key()},
        {401, R"({"error":{"message":"pay up","code":"quota_exceeded"}})", ProviderError::quota("pay up")},
        {401, R"({"error":{"message":"no","code":"missing_permissions"}})", ProviderError::forbidden("no")},
        {401, "missing_permissions quota_exceeded", ProviderError::quota("missing_permissions quota_exceeded")},
        {403, " not yours ", ProviderError::forbidden("not yours")},
        {429, R"({"error":{"message":"m","type":"insufficient_quota"}})", ProviderError::quota("m")},
        {429, "insufficient quota, overloaded", ProviderError::rate_limited()},
        {500, "", ProviderError::overloaded("")},
        {502, "x", ProviderError::overloaded("x")},
        {503, "", ProviderError::overloaded("")},
        {504, "", ProviderError::overloaded("")},
        {529, R"({"message":"busy"})", ProviderError::overloaded("busy")},
        {501, "", ProviderError::api(501, "")},
        {505, "", ProviderError::api(505, "")},
        {400, R"({"error":{"message":"Model is OVERLOADED"}})", ProviderError::overloaded("Model is OVERLOADED")},
        {418, "\xC3\x96 Overloaded", ProviderError::overloaded("\xC3\x96 Overloaded")},
        {400, "API_KEY_INVALID", ProviderError::invalid_key()},
        {400, R"({"error":{"message":"API key not valid. Please pass a valid API key."}})", ProviderError::invalid_key()},
        {400, "api_key_invalid", ProviderError::api(400, "api_key_invalid")},
        {404, "API key not valid", ProviderError::api(404, "API key not valid")},
        // Mistral's request validation (HTTPValidationError: a list of {loc, msg, type}).
        {422,
         R"({"detail":[{"loc":["body","model"],"msg":"Field required","type":"missing"},)"
         R"({"loc":["body","temperature"],"msg":"Input should be less than or equal to 1.5","type":"less_than_equal"}]})",
         ProviderError::api(422, "body.model: Field required; body.temperature: Input should be less than or equal to 1.5")},
        {404, "", ProviderError::api(404, "")},
        {302, "", ProviderError::api(302, "")},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        EXPECT_EQ(status_error(c.status, c.body, kKey), c.want) << status_error(c.status, c.body, kKey).debug();
    }
    EXPECT_EQ(status_error(404, "", kKey).message(), "the provider answered 404: ");
}

TEST(ProviderMessage, PointerOrderTrimmingMaskingAndTheCut) {
    const std::string key = "sk-KEY";
    std::string two_byte;
    for (int i = 0; i < 400; ++i) two_byte += "\xC3\xA9";
    std::string two_byte_cut;
    for (int i = 0; i < 300; ++i) two_byte_cut += "\xC3\xA9";
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {R"({"error":{"message":"inner"},"message":"outer"})", "inner"},
        {R"({"message":5,"detail":"d"})", "d"},
        {R"({"detail":{"message":"dm"},"message":null})", "dm"},
        {R"({"error":{"message":{"x":1}},"message":"m2"})", "m2"},
        {R"({"error":{"message":"  kept  "}})", "  kept  "},
        {R"( {"error":"plain string"} )", R"({"error":"plain string"})"},
        {R"({"detail":[1]})", R"({"detail":[1]})"},
        // The same validation list wrapped into an error object's message.
        {R"({"object":"error","message":{"detail":[{"type":"value_error","loc":["body","context_bias",0],"msg":"Value error, no commas","input":"a,b"}]},"type":"invalid_request_error","param":null,"code":null})",
         "body.context_bias.0: Value error, no commas"},
        {R"({"error":{"message":{"detail":"the model is gone"}}})", "the model is gone"},
        {"  \n plain text \r\n", "plain text"},
        {"", ""},
        {two_byte, two_byte_cut},
        {"bad key sk-KEY and sk-KEY", "bad key *** and ***"},
        {std::string(298, 'a') + key, std::string(298, 'a') + "**"},
        {R"({"message":"sk-KEYsk-KEY"})", "******"},
        // The key echoed encoded: Base64 alone, inside a longer Base64 text
        // at each of its three alignments (an Authorization header's
        // "Bearer <key>", basic auth's "user:<key>"), hex and percent-encoded
        // in either case. The characters that hold a few of the key's bits
        // beside their neighbours' go too.
        {"token c2stS0VZ refused", "token *** refused"},
        {"c2stS0VZOng=", "***Ong="},
        {R"({"error":{"message":"Authorization: Bearer QmVhcmVyIHNrLUtFWQ=="}})", "Authorization: Bearer QmVhcmVyI***=="},
        {R"({"error":{"message":"Authorization: Basic dXNlcjpzay1LRVk= refused"}})", "Authorization: Basic dXNlcj***= refused"},
        {"basic OnNrLUtFWQ==", "basic O***=="},
        {"key=736b2d4b4559.", "key=***."},
        {"key=736B2D4B4559.", "key=***."},
        {"?key=%73%6B%2D%4B%45%59&x=1", "?key=***&x=1"},
        {"?key=%73%6b%2d%4b%45%59&x=1", "?key=***&x=1"},
        {"?key=sk%2DKEY&x=1", "?key=***&x=1"},
        {"?auth=QmVhcmVyIHNrLUtFWQ%3D%3D", "?auth=QmVhcmVyI***%3D%3D"},
        {std::string(298, 'a') + "736b2d4b4559", std::string(298, 'a') + "**"},
        // Base64 wrapped into lines as MIME does it, with either line end,
        // also as a JSON string shows it when the body is not parsed.
        {"token c2st\r\nS0VZ refused", "token *** refused"},
        {"token c2stS0\nVZ refused", "token *** refused"},
        {R"({"error":{"message":"Authorization: Bearer QmVhcmVyIHNr\r\nLUtFWQ=="}})",
         "Authorization: Bearer QmVhcmVyI***=="},
        {R"({"error":"Authorization: Bearer QmVhcmVyIHNr\r\nLUtFWQ==)", R"({"error":"Authorization: Bearer QmVhcmVyI***==)"},
        // JSON's escapes in a body that is not parsed: plain text, a body cut short.
        {R"(bad key \u0073k-KEY)", "bad key ***"},
        {R"({"error":{"message":"bad key \u0073\u006B\u002d\u004b\u0045\u0059)", R"({"error":{"message":"bad key ***)"},
        {R"({"error":{"message":"token \u0063\u0032stS0VZ)", R"({"error":{"message":"token ***)"},
        // HTML's character references, as error pages write them.
        {"<p>Invalid key: &#115;k-KEY</p>", "<p>Invalid key: ***</p>"},
        {"<p>Invalid key: &#x73;&#X6b;&#x2D;&#75;&#69;&#89;</p>", "<p>Invalid key: ***</p>"},
        {"<p>Invalid key: &#115k-KEY</p>", "<p>Invalid key: ***</p>"},
        {"key=&#x37;36b2d4b4559", "key=***"},
        // Percent-encoding twice over.
        {"?key=sk%252DKEY&x=1", "?key=***&x=1"},
        {"?key=%2573%256b%252D%254B%2545%2559&x=1", "?key=***&x=1"},
        {"?auth=QmVhcmVyIHNrLUt%2546WQ%253D%253D", "?auth=QmVhcmVyI***%253D%253D"},
        // Only the key's forms go: a shorter run of its Base64 or hex stays.
        {"c2stS0V 736b2d4b455 %73%6B%2D%4B%45 sk-KE", "c2stS0V 736b2d4b455 %73%6B%2D%4B%45 sk-KE"},
        {"c2st\nS0V &#115;k-KE \\u0073k-KE sk%252DKE", "c2st\nS0V &#115;k-KE \\u0073k-KE sk%252DKE"},
    };
    // clang-format on
    for (const auto& [body, want] : cases) {
        SCOPED_TRACE(body.substr(0, 60));
        EXPECT_EQ(provider_message(body, key), want);
    }
    // A key whose Base64 holds "+" and "/": the URL alphabet has "-" and "_" there.
    const std::pair<std::string, std::string> odd_key_cases[] = {
        {"c2stS35FWT8=", "***="},
        {"Bearer QmVhcmVyIHNrLUt+RVk/ x", "Bearer QmVhcmVyI*** x"},
        {"Bearer QmVhcmVyIHNrLUt-RVk_ x", "Bearer QmVhcmVyI*** x"},
        {"Bearer QmVhcmVyIHNrLUt%2BRVk%2F x", "Bearer QmVhcmVyI*** x"},
        {R"({"error":"Bearer QmVhcmVyIHNrLUt+RVk\/ x)", R"({"error":"Bearer QmVhcmVyI*** x)"},
        {R"({"error":"Bearer QmVhcmVyIHNrLUt\u002bRVk\u002F x)", R"({"error":"Bearer QmVhcmVyI*** x)"},
        {"Bearer QmVhcmVyIHNrLUt&plus;RVk&sol; x", "Bearer QmVhcmVyI*** x"},
        {"Bearer QmVhcmVyIHNrLUt&#43;RVk&#x2f; x", "Bearer QmVhcmVyI*** x"},
        {"Bearer QmVhcmVyIHNrLUt%252BRVk%252F x", "Bearer QmVhcmVyI*** x"},
    };
    for (const auto& [body, want] : odd_key_cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(provider_message(body, "sk-K~EY?"), want);
    }
    EXPECT_EQ(::kelmor::text::count_code_points(provider_message(two_byte, key)), 300u);
    EXPECT_EQ(provider_message(two_byte, key).size(), 600u);
}

TEST(TranscribeTimeout, OneSecondPerWhole125000Bytes) {
    const std::pair<uint64_t, int> cases[] = {{0, 300}, {124999, 300}, {125000, 301}, {1920044, 315}};
    for (const auto& [bytes, want] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(transcribe_timeout(bytes), std::chrono::seconds(want));
    }
}

TEST(HeaderValues, RefuseControlCharactersButTheTab) {
    EXPECT_TRUE(is_valid_header_value("Bearer abc\tdef \x80\xFF"));
    for (const std::string& bad : std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3), "a\x7f", "a\x1f"}) {
        SCOPED_TRACE(::kelmor::text::debug_quote(bad));
        EXPECT_FALSE(is_valid_header_value(bad));
    }
}

TEST(PathSegment, OnlyUnreservedBytesStay) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"gemini-3.8-flash_x~1", "gemini-3.8-flash_x~1"},
        {"a/b", "a%2Fb"},
        {"../x", "..%2Fx"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"...", "..."},
        {"m:streamGenerateContent?alt=sse#f", "m%3AstreamGenerateContent%3Falt%3Dsse%23f"},
        {"a b%", "a%20b%25"},
        {"\xC3\xA9\n", "%C3%A9%0A"},
        {"", ""},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(path_segment(name), want);
    }
}

class HttpAgainstFake : public ::testing::Test {
protected:
    ProviderFake fake;
    Http http = fake.http();

    std::string url(std::string_view path) const { return http.endpoints().mistral + std::string(path); }
};

TEST_F(HttpAgainstFake, JsonRequestCarriesItsTypeTheUserAgentAndNoExpect) {
    fake.reply([] {
        auto r = FakeReply::json(R"({"ok":true})");
        r.headers = {{"request-id", "req-1"}};
        return r;
    }());
    json::Json body = {{"zeta", 1}, {"alpha", "x"}};
    auto response = send(http.post(url("/chat")).bearer(kKey).json(body).timeout(5s), kKey);
    ASSERT_OK(response);
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->header("Request-ID"), "req-1");
    auto parsed = json(*response);
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->value["ok"], true);

    const auto seen = fake.request(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/mistral/v1/chat");
    EXPECT_EQ(seen.body, R"({"alpha":"x","zeta":1})");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("User-Agent"), "Kelmor-Desktop/1.0.1");
    EXPECT_EQ(seen.header("User-Agent"), kUserAgent);
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(seen.header_count("Expect"), 0u);
}

TEST_F(HttpAgainstFake, MultipartPartsArriveInOrderWithLargeAudio) {
    fake.reply(FakeReply::json("{}"));
    // Above 1 MiB, where libcurl would otherwise ask for "100 Continue".
    std::string audio(1'600'000, '\0');
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
    Form form;
    form.file("file", "audio.wav", "audio/wav", audio)
        .text("model", "m")
        .text("context_bias", "b")
        .text("context_bias", "a")
        .text("diarize", "true");
    ASSERT_OK(send(http.post(url("/audio/transcriptions")).form(form), kKey));
    const auto seen = fake.request(0);
    ASSERT_EQ(seen.multipart_error, "");
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> want = {
        {"file", audio}, {"model", "m"}, {"context_bias", "b"}, {"context_bias", "a"}, {"diarize", "true"}};
    EXPECT_EQ(seen.fields(), want);
    EXPECT_EQ(seen.parts[0].filename, "audio.wav");
    EXPECT_EQ(seen.parts[0].content_type, "audio/wav");
    EXPECT_EQ(seen.parts[1].filename, std::nullopt);
    EXPECT_EQ(seen.header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_EQ(seen.header_count("Expect"), 0u);
}

// A loopback port held for the test's lifetime, so that no other process
// takes it meanwhile: bound only, it refuses connections; listening, the
// kernel completes TCP handshakes that nobody ever accepts.
class HeldPort {
public:
    enum class Listen { no, yes };
    explicit HeldPort(Listen listen) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            (listen == Listen::yes && ::listen(fd_, 4) != 0) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no loopback port");
        port_ = ntohs(addr.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::string port() const { return std::to_string(port_); }

private:
    int fd_;
    int port_ = 0;
};

TEST_F(HttpAgainstFake, BorrowedAudioIsSentFromTheOwnersBytes) {
    fake.reply(FakeReply::json("{}"));
    // A part's own header, then held samples that only the request still owns.
    const std::string head = "RIFF-header-of-the-part";
    auto held = std::make_shared<std::string>(700001, '\0');
    for (size_t i = 0; i < held->size(); ++i) (*held)[i] = static_cast<char>(i * 13 + 5);
    const std::string want_audio = head + *held;
    Form form;
    form.text("model", "m").file("file", "audio.wav", "audio/wav", Borrowed{head, *held, held});
    auto request = http.post(url("/audio/transcriptions")).form(form);
    form = Form();
    held.reset();
    ASSERT_OK(send(std::move(request), kKey));
    const auto seen = fake.request(0);
    ASSERT_EQ(seen.multipart_error, "");
    const std::vector<std::pair<std::string, std::string>> want = {{"model", "m"}, {"file", want_audio}};
    EXPECT_EQ(seen.fields(), want);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));
}

// The whole body read from the start in reads of `step` bytes.
std::string read_in_steps(const Body& body, size_t step) {
    std::string got;
    for (size_t at = 0; at < body.size(); at += step) {
        std::string part(step, '?');
        got += part.substr(0, body.read(at, part));
    }
    return got;
}

TEST(HttpBody, ReadsOwnAndBorrowedBytesAsOneRun) {
    auto owner = std::make_shared<int>(0);
    Body body(std::string("ab"));
    body.append(Borrowed{"cd", "efg", owner});
    body.append("hi");
    body.append(Borrowed{"j", "", nullptr});  // no owner: copied
    EXPECT_TRUE(body.borrows());
    EXPECT_EQ(body.size(), 10u);
    EXPECT_EQ(body.flat(), "abcdefghij");
    for (size_t at = 0; at <= body.size(); ++at) {
        std::string part(3, '?');
        const size_t n = body.read(at, part);
        EXPECT_EQ(part.substr(0, n), std::string("abcdefghij").substr(at, 3)) << at;
    }
    EXPECT_FALSE(Body(std::string("xy")).borrows());
    // The boundary check sees a needle across the seam of the two stretches.
    EXPECT_TRUE((Borrowed{"--bou", "ndary", nullptr}.contains("boundary")));
    EXPECT_TRUE((Borrowed{"x", "boundary", nullptr}.contains("boundary")));
    EXPECT_FALSE((Borrowed{"bound", "xary", nullptr}.contains("boundary")));
}

TEST(HttpBody, HeldSamplesGoOutWithMinAsTheNextValue) {
    // -32768 (00 80) becomes -32767 (01 80); every other value stays, and
    // the fix holds at every split of the reads.
    const std::string pcm("\x00\x80\x00\x00\x00\x80\xff\x7f\x00\x80", 10);
    const std::string want("H\x01\x80\x00\x00\x01\x80\xff\x7f\x01\x80", 11);
    Body body;
    body.append(Borrowed{"H", pcm, std::make_shared<int>(0), true});
    EXPECT_EQ(body.flat(), want);
    for (size_t step = 1; step <= 4; ++step) EXPECT_EQ(read_in_steps(body, step), want) << step;
    Body copied;
    copied.append(Borrowed{"H", pcm, nullptr, true});
    EXPECT_FALSE(copied.borrows());
    EXPECT_EQ(copied.flat(), want);
}

TEST(HttpBody, Base64IsMadeAsTheBodyIsRead) {
    // A head whose length leaves a group across the seam, then samples
    // with -32768 at the start, across the encoder's 3072-byte blocks and
    // at the very end.
    const std::string head = "RIFF+part-header-of-44-bytes-for-the-seam...";
    std::string pcm(3 * 3072 + 10, '\x11');
    for (const size_t at : {size_t{0}, size_t{3070}, size_t{3072}, size_t{6142}, pcm.size() - 2}) {
        pcm[at] = '\x00';
        pcm[at + 1] = '\x80';
    }
    std::string fixed = pcm;
    for (size_t i = 0; i + 1 < fixed.size(); i += 2)
        if (fixed[i] == '\x00' && fixed[i + 1] == '\x80') fixed[i] = '\x01';
    for (const bool min_as_next : {false, true}) {
        SCOPED_TRACE(min_as_next);
        const std::string run = head + (min_as_next ? fixed : pcm);
        const std::string want = "{" + base64::encode(run) + "}";
        Body body(std::string("{"));
        body.append_base64(Borrowed{head, pcm, std::make_shared<int>(0), min_as_next});
        body.append("}");
        EXPECT_TRUE(body.borrows());
        ASSERT_EQ(body.size(), want.size());
        EXPECT_EQ(body.flat(), want);
        for (const size_t step : {1, 2, 3, 5, 4096, 65536}) EXPECT_EQ(read_in_steps(body, step), want) << step;
        Body copied;
        copied.append_base64(Borrowed{head, pcm, nullptr, min_as_next});
        EXPECT_FALSE(copied.borrows());
        EXPECT_EQ(copied.flat(), base64::encode(run));
    }
    for (const std::string_view tail : {"", "a", "ab"}) {
        Body small;
        small.append_base64(Borrowed{"x", tail, std::make_shared<int>(0)});
        EXPECT_EQ(small.flat(), base64::encode("x" + std::string(tail)));
    }
}

TEST_F(HttpAgainstFake, RefusedConnectionIsNetwork) {
    const HeldPort held(HeldPort::Listen::no);
    auto r = send(http.get("http://127.0.0.1:" + held.port() + "/openai/v1/models").timeout(5s), kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
    EXPECT_EQ(r.error().message().rfind("the provider could not be reached: ", 0), 0u);
    EXPECT_GT(r.error().text().size(), 0u);
}

size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The program makes its client at start; it must cost no thread (nor
// libcurl's and OpenSSL's set-up) until something asks for a request.
TEST(HttpIdle, TheClientStartsItsThreadWithTheFirstRequest) {
    const HeldPort held(HeldPort::Listen::no);
    const size_t before = thread_count();
    auto http = Http::create(Endpoints::defaults());
    ASSERT_OK(http);
    EXPECT_EQ(thread_count(), before);
    auto r = send(http->get("http://127.0.0.1:" + held.port() + "/openai/v1/models").timeout(5s), kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
    EXPECT_GT(thread_count(), before);
}

TEST_F(HttpAgainstFake, AnAnswerSlowerThanTheLimitIsATimeout) {
    // The answer would come long after anything a loaded machine makes of
    // the limit (the fake lets go of it when it stops): a time-out is the
    // limit at work.
    auto slow = FakeReply::json("{}");
    slow.delay = 10min;
    fake.reply(slow);
    auto r = send(http.get(url("/models")).timeout(300ms), kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProviderError::timeout());
}

TEST_F(HttpAgainstFake, BodiesCutOffAndBodiesThatAreNotJson) {
    auto cut500 = FakeReply::json(R"({"error":{"message":"down"}})", 500);
    cut500.cut_after = 5;
    fake.reply(cut500);
    auto r = send(http.get(url("/a")).timeout(5s), kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProviderError::overloaded(""));

    auto cut200 = FakeReply::json(R"({"text":"hello there"})");
    cut200.cut_after = 6;
    fake.reply(cut200);
    auto ok = send(http.get(url("/b")).timeout(5s), kKey);
    ASSERT_OK(ok);
    auto body = json(*ok);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind(), Kind::Network);

    fake.reply(FakeReply::text("<html>hi</html>"));
    auto html = send(http.get(url("/c")).timeout(5s), kKey);
    ASSERT_OK(html);
    auto bad = json(*html);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Kind::BadAnswer);
    EXPECT_NE(bad.error().text().find("line 1"), std::string::npos) << bad.error().text();
}

TEST_F(HttpAgainstFake, UnreadableAnswersMaskTheKeyAndAreCut) {
    // The reader quotes what it read last: here the key, at the cut-off end.
    fake.reply(FakeReply::json(R"({"text":"echo )" + std::string(kKey)));
    fake.reply(FakeReply::json("\"" + std::string(100'000, 'x')));
    for (const char* path : {"/echo", "/long"}) {
        SCOPED_TRACE(path);
        auto ok = send(http.get(url(path)).timeout(5s), kKey);
        ASSERT_OK(ok);
        auto r = json(*ok);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::BadAnswer);
        EXPECT_EQ(r.error().text().find(kKey), std::string::npos) << r.error().text();
        EXPECT_LE(::kelmor::text::count_code_points(r.error().text()), 300u) << r.error().text().size();
    }
}

TEST_F(HttpAgainstFake, AnswerBodiesAreCapped) {
    // An error body past its cap counts as unreadable: the status still decides.
    fake.reply(FakeReply::text(std::string(kErrorBodyLimit, 'e'), 503));
    fake.reply(FakeReply::text(std::string(kErrorBodyLimit + 1, 'e'), 503));
    auto at_cap = send(http.get(url("/at-cap")).timeout(5s), kKey);
    ASSERT_FALSE(at_cap);
    EXPECT_EQ(at_cap.error(), ProviderError::overloaded(std::string(300, 'e')));
    auto past_cap = send(http.get(url("/past-cap")).timeout(5s), kKey);
    ASSERT_FALSE(past_cap);
    EXPECT_EQ(past_cap.error(), ProviderError::overloaded(""));

    // Past the cap, reading stops at once, though the server would go on.
    auto endless = FakeReply::text(std::string(kJsonAnswerLimit + 2, 'j'));
    endless.cut_after = kJsonAnswerLimit + 1;
    endless.hold = true;
    fake.reply(endless);
    auto big = send(http.get(url("/big")).timeout(30s), kKey);
    ASSERT_OK(big);
    EXPECT_ERROR_TEXT(bytes(*big), "the provider could not be reached: the answer was too large");

    // The cap itself is allowed, and an answer that carries audio has a larger one.
    fake.reply(FakeReply::text(std::string(kJsonAnswerLimit, 'j')));
    fake.reply(FakeReply::text(std::string(kJsonAnswerLimit + 1, 'a')));
    auto json_at_cap = send(http.get(url("/json")).timeout(30s), kKey);
    ASSERT_OK(json_at_cap);
    auto json_body = bytes(*json_at_cap);
    ASSERT_OK(json_body);
    EXPECT_EQ(json_body->size(), kJsonAnswerLimit);
    auto audio = send(http.get(url("/audio")).answer_limit(kAudioAnswerLimit).timeout(30s), kKey);
    ASSERT_OK(audio);
    auto audio_body = bytes(*audio);
    ASSERT_OK(audio_body);
    EXPECT_EQ(audio_body->size(), kJsonAnswerLimit + 1);
}

TEST_F(HttpAgainstFake, ErrorBodiesAreReadAndTheKeyIsMasked) {
    fake.reply(FakeReply::json(R"({"error":{"message":"key sk-test-key may not speak"}})", 403));
    auto r = send(http.get(url("/x")).timeout(5s), kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProviderError::forbidden("key *** may not speak"));
}

TEST_F(HttpAgainstFake, ControlCharactersInHeadersSendNothing) {
    fake.answer([](const auto&) { return FakeReply::json("{}"); });
    // A key that cannot be a header value is a wrong key, not a network fault
    // (which would be retried).
    const std::string evils[] = {"sk-a\r\nX-Injected: 1", "sk-a\x01" "b", std::string("sk-a\0b", 6)};
    for (const auto& evil : evils) {
        SCOPED_TRACE(::kelmor::text::debug_quote(evil));
        auto r = send(http.get(url("/models")).bearer(evil).timeout(5s), evil);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ProviderError::invalid_key());
    }
    auto other = send(http.get(url("/models")).bearer(kKey).header("X-Note", "a\nb").timeout(5s), kKey);
    EXPECT_ERROR_TEXT(other, "the provider could not be reached: invalid header value");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HttpAgainstFake, RedirectsAreNotFollowed) {
    auto moved = FakeReply::text("", 302);
    moved.headers = {{"Location", "/mistral/v1/elsewhere"}};
    fake.reply(moved);
    fake.reply(FakeReply::json("{}"));
    auto r = send(http.get(url("/models")).timeout(5s), kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProviderError::api(302, ""));
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(HttpAgainstFake, SequentialRequestsShareOneConnection) {
    fake.answer([](const auto&) { return FakeReply::json(R"({"n":1})"); });
    for (int i = 0; i < 3; ++i) {
        auto r = send(http.get(url("/models")).timeout(5s), kKey);
        ASSERT_OK(r);
        if (i == 1) continue;  // dropped unread: the next request must still work
        ASSERT_OK(json(*r));
    }
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

TEST_F(HttpAgainstFake, ConcurrentRequestsBothComplete) {
    fake.answer([](const testing::FakeRequest& req) {
        auto r = FakeReply::json("\"" + req.path + "\"");
        r.delay = 200ms;
        return r;
    });
    const auto call = [this](std::string path) {
        return runtime::spawn([this, path] {
            auto r = send(http.get(url(path)).timeout(5s), kKey);
            if (!r) return r.error().message();
            auto j = json(*r);
            return j ? j->value.get<std::string>() : j.error().message();
        });
    };
    // clang-format on
    auto a = call("/one");
    auto b = call("/two");
    EXPECT_EQ(*a.join(), "/mistral/v1/one");
    EXPECT_EQ(*b.join(), "/mistral/v1/two");
}

TEST_F(HttpAgainstFake, ACancelledRequestReturnsAtOnce) {
    // Neither the answer nor the request's own limit comes within minutes:
    // only the cancel can end it in time.
    auto slow = FakeReply::json("{}");
    slow.delay = 10min;
    fake.reply(slow);
    runtime::CancelToken cancel;
    auto task = runtime::spawn([&] { return send(http.get(url("/slow")).timeout(10min), kKey, cancel); });
    while (fake.request_count() == 0) std::this_thread::sleep_for(1ms);
    cancel.cancel();
    auto r = task.join_for(1min);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error(), ProviderError::network("the request was cancelled"));
}

TEST(HttpTls, AnUntrustedCertificateIsNetworkAndTheTestCaIsTrusted) {
    ProviderFake fake(ProviderFake::Tls::on);
    fake.answer([](const auto&) { return FakeReply::json("{}"); });
    auto untrusting = Http::create(fake.endpoints());
    ASSERT_OK(untrusting);
    auto r = send(untrusting->get(fake.endpoints().openai + "/models").timeout(5s), kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
    EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();

    const Http trusting = fake.http();
    EXPECT_OK(send(trusting.get(fake.endpoints().openai + "/models").timeout(5s), kKey));
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST(HttpTls, AHandshakeThatNeverCompletesEndsAtTheConnectLimit) {
    // Nobody ever answers the TLS handshake.
    const HeldPort held(HeldPort::Listen::yes);
    ProviderFake fake(ProviderFake::Tls::on);
    const Http http = fake.http(300ms);
    const auto start = runtime::Clock::now();
    auto r = send(http.get("https://127.0.0.1:" + held.port() + "/openai/v1/models").timeout(60s), kKey);
    const auto took = runtime::Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProviderError::timeout());
    EXPECT_LT(took, 30s);  // the connect limit, not the request's own
}

TEST(HttpProxy, OnlyTheProvidersOwnAnswerCounts) {
    ProviderFake fake(ProviderFake::Tls::on);
    testing::ConnectProxy proxy;
    const testing::ScopedProxyEnvironment environment(proxy);
    const Http http = fake.http();
    fake.reply(FakeReply::json(R"({"error":{"message":"who are you"}})", 401));
    auto refused = send(http.get(fake.endpoints().openai + "/models").bearer(kKey).timeout(5s), kKey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProviderError::invalid_key());

    auto reply = FakeReply::json(R"({"data":[]})");
    reply.headers = {{"request-id", "r-2"}};
    fake.reply(reply);
    auto ok = send(http.get(fake.endpoints().openai + "/models").bearer(kKey).timeout(5s), kKey);
    ASSERT_OK(ok);
    EXPECT_EQ(ok->status(), 200);
    EXPECT_EQ(ok->header("request-id"), "r-2");
    EXPECT_EQ(ok->header("Proxy-Agent"), std::nullopt);
    auto body = json(*ok);
    ASSERT_OK(body);
    EXPECT_EQ(body->value, (json::Json{{"data", json::Json::array()}}));

    // Both went through the tunnel, and both reached the provider.
    EXPECT_EQ(fake.request_count(), 2u);
    const auto tunnels = proxy.tunnels();
    ASSERT_FALSE(tunnels.empty());
    EXPECT_EQ(tunnels[0], "127.0.0.1:" + std::to_string(fake.port()));
}

TEST(Endpoints, PublicAddressesEndInTheirVersionPaths) {
    const auto e = Endpoints::defaults();
    for (const auto& [base, suffix] : std::vector<std::pair<std::string, std::string>>{{e.openai, "/v1"},
                                                                                       {e.gemini, "/v1beta"},
                                                                                       {e.mistral, "/v1"},
                                                                                       {e.google_speech, "/v1"},
                                                                                       {e.google_tts, "/v1"},
                                                                                       {e.elevenlabs, "/v1"},
                                                                                       {e.anthropic, "/v1"}}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(base.rfind("https://", 0), 0u);
        EXPECT_TRUE(base.ends_with(suffix));
    }
}

}  // namespace
}  // namespace kelmor::providers::http
