#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/proxy.hpp"

namespace vesk {
namespace {

using Env = std::map<std::string, std::string>;

ProxySettings settingsFrom(const Env& env) {
  return proxySettingsFrom([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxySettings, UpperCaseWinsAndEmptyCountsAsUnset) {
  struct Case {
    Env env;
    ProxySettings want;
  } cases[] = {
      {{}, {"", "", ""}},
      {{{"HTTP_PROXY", "http://H:1"}, {"http_proxy", "http://h:1"}}, {"http://H:1", "", ""}},
      {{{"http_proxy", "http://h:1"}}, {"http://h:1", "", ""}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://s:2"}}, {"", "http://s:2", ""}},
      {{{"NO_PROXY", "a"}, {"no_proxy", "b"}}, {"", "", "a"}},
      {{{"NO_PROXY", ""}, {"no_proxy", "b"}}, {"", "", "b"}},
      // Neither is read as a fallback for the other scheme, nor ALL_PROXY.
      {{{"ALL_PROXY", "http://all:3"}, {"all_proxy", "http://all:3"}}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    ProxySettings got = settingsFrom(c.env);
    EXPECT_EQ(got.HTTPProxy, c.want.HTTPProxy);
    EXPECT_EQ(got.HTTPSProxy, c.want.HTTPSProxy);
    EXPECT_EQ(got.NoProxy, c.want.NoProxy);
  }
}

TEST(ProxyForURL, ChoosesBySchemeAndNoProxyEntries) {
  const ProxySettings both{"http://hp:3128", "https://sp:8443", ""};
  struct Case {
    const char* noProxy;
    const char* url;
    const char* want;
  } cases[] = {
      {"", "http://updates.test/api/version", "http://hp:3128"},
      {"", "https://updates.test/api/version", "https://sp:8443"},
      {"", "HTTPS://Updates.Test/x", "https://sp:8443"},
      {"", "ftp://updates.test/x", ""},
      {"", "not a url", ""},
      // Loopback as written, whatever NO_PROXY says.
      {"", "http://localhost:8080/x", ""},
      {"", "http://LOCALHOST/x", ""},
      {"", "http://127.0.0.1:8080/x", ""},
      {"", "http://127.255.0.9/x", ""},
      {"", "http://[::1]:8080/x", ""},
      {"", "http://[::ffff:127.0.0.1]/x", ""},
      {"", "http://u:p@127.0.0.1/x", ""},
      {"", "http://localhost.example/x", "http://hp:3128"},
      {"", "http://128.0.0.1/x", "http://hp:3128"},
      {"", "http://[::2]/x", "http://hp:3128"},
      {"", "http://127.0.0.1@updates.test/x", "http://hp:3128"},
      {"*", "http://updates.test/x", ""},
      // A name matches itself and its subdomains, on a label boundary.
      {"updates.test", "http://updates.test/x", ""},
      {"updates.test", "http://a.b.updates.test/x", ""},
      {"updates.test", "http://myupdates.test/x", "http://hp:3128"},
      {"other.test, UPDATES.TEST ", "http://Updates.Test/x", ""},
      {"other.test,,", "http://updates.test/x", "http://hp:3128"},
      // A leading dot (or "*.") is for subdomains only.
      {".updates.test", "http://a.updates.test/x", ""},
      {".updates.test", "http://updates.test/x", "http://hp:3128"},
      {"*.updates.test", "http://a.updates.test/x", ""},
      {"*.updates.test", "http://updates.test/x", "http://hp:3128"},
      // Ports are compared with the URL's, or its scheme's default.
      {"updates.test:8080", "http://updates.test:8080/x", ""},
      {"updates.test:8080", "http://updates.test/x", "http://hp:3128"},
      {"updates.test:80", "http://updates.test/x", ""},
      {"updates.test:443", "https://updates.test/x", ""},
      {"updates.test:443", "http://updates.test/x", "http://hp:3128"},
      // IP addresses and ranges match addresses written in the URL only.
      {"10.1.2.3", "http://10.1.2.3/x", ""},
      {"10.1.2.3", "http://10.1.2.4/x", "http://hp:3128"},
      {"10.1.2.3:81", "http://10.1.2.3:81/x", ""},
      {"10.1.2.3:81", "http://10.1.2.3/x", "http://hp:3128"},
      {"10.0.0.0/8", "http://10.200.1.1/x", ""},
      {"10.0.0.0/8", "http://11.0.0.1/x", "http://hp:3128"},
      {"10.0.0.0/8:443", "https://10.9.9.9/x", ""},
      {"10.0.0.0/8:443", "http://10.9.9.9/x", "http://hp:3128"},
      {"192.168.1.0/24", "http://192.168.1.255/x", ""},
      {"192.168.1.0/24", "http://192.168.2.0/x", "http://hp:3128"},
      {"10.0.0.0/8", "http://ten.example/x", "http://hp:3128"},
      {"fd00::/8", "http://[fd12::1]:8080/x", ""},
      {"fd00::/8", "http://[fe12::1]/x", "http://hp:3128"},
      {"[fd00::5]:8080", "http://[fd00::5]:8080/x", ""},
      {"fd00::5", "http://[FD00::5]/x", ""},
      {"::/0", "http://10.0.0.1/x", "http://hp:3128"},
      {"10.0.0.0/33", "http://10.0.0.1/x", "http://hp:3128"},
  };
  for (const auto& c : cases) {
    ProxySettings s = both;
    s.NoProxy = c.noProxy;
    EXPECT_EQ(proxyForURL(s, c.url), c.want) << c.url << " NO_PROXY=" << c.noProxy;
  }
}

TEST(ProxyForURL, AProxyWithoutSchemeIsReachedOverHTTP) {
  EXPECT_EQ(proxyForURL({"proxy.lan:3128", "", ""}, "http://h/x"), "http://proxy.lan:3128");
  EXPECT_EQ(proxyForURL({"", "socks5h://p:1080", ""}, "https://h/x"), "socks5h://p:1080");
  // A "://" that does not follow a scheme is not one.
  EXPECT_EQ(proxyForURL({"", "p:1080/a://b", ""}, "https://h/x"), "http://p:1080/a://b");
  EXPECT_EQ(proxyForURL({"", "://p:1080", ""}, "https://h/x"), "http://://p:1080");
  EXPECT_EQ(proxyForURL({"", "http://p:1", ""}, "http://h/x"), "");  // no HTTP_PROXY: direct
}

}  // namespace
}  // namespace vesk
