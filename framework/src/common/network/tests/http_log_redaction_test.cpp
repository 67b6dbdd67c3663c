#include "network/http_log_redaction.h"

#include <gtest/gtest.h>

namespace {

const std::string kToken =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEyMzQ1Njc4OTAifQ.c2lnbmF0dXJlLXZhbHVlLWhlcmU";
const std::string kOpaque = "s3cr3t-0paque-credential-value-1234567890";

TEST(HttpLogRedaction, SecretsNeverSurvive) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> mustKeep;
    };
    const std::vector<Case> cases = {
        {"bearer header",
         "GET /v1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kOpaque + "\r\n\r\n",
         {"GET /v1 HTTP/1.1", "Host: x", "Authorization: "}},
        {"lower-case header", "authorization: Basic " + kOpaque + "\r\n", {"authorization: "}},
        {"token header", "X-Kestro-Token: " + kOpaque + "\r\nAccept: */*\r\n", {"Accept: */*"}},
        {"cookie", "Cookie: session=" + kOpaque + "\r\n", {"Cookie: "}},
        {"query of the request line",
         "GET /events?token=" + kOpaque + "&v=1 HTTP/1.1\r\nHost: h\r\n",
         {"GET /events?", " HTTP/1.1\r\n", "Host: h"}},
        {"jwt in a body", "{\"vmToken\":\"" + kToken + "\"}\n", {"{\"vmToken\":\""}},
    };
    for (const auto& c : cases) {
        const std::string out = Kestro::RedactHttpHeaderBlock(c.text);
        EXPECT_EQ(out.find(kOpaque), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(out.find(kToken), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(out.find(kToken.substr(20, 20)), std::string::npos) << c.name;
        for (const auto& keep : c.mustKeep)
            EXPECT_NE(out.find(keep), std::string::npos) << c.name << ": " << keep;
    }
}

TEST(HttpLogRedaction, FreeText) {
    const std::string text = "data: {\"token\":\"" + kToken + "\"}\nsent Bearer " + kOpaque + " ok";
    const std::string out = Kestro::RedactSecretsInText(text);
    EXPECT_EQ(out.find(kToken), std::string::npos) << out;
    EXPECT_EQ(out.find(kOpaque), std::string::npos) << out;
    EXPECT_NE(out.find(" ok"), std::string::npos);
    EXPECT_EQ(Kestro::RedactSecretsInText("plain event text"), "plain event text");
}

TEST(HttpLogRedaction, UrlsLoseCredentialsAndQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.com/v1/events?token=abc", "https://api.example.com/v1/events"},
        {"https://user:pw@host:8443/a/b#frag", "https://host:8443/a/b"},
        {"http://127.0.0.1:80", "http://127.0.0.1:80"},
        {"https://host/path?x=1&y=@", "https://host/path"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(Kestro::UrlForLog(url), expected) << url;
}

}  // namespace
