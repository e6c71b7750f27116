// The proxy road of the HTTP client: the proxy Go's ProxyFromEnvironment would pick, NO_PROXY
// matching, proxy credentials and the CONNECT tunnel for https targets.
#include <charconv>
#include <optional>
#include <string>

#include "base/b64.h"
#include "base/env.h"
#include "base/fmt.h"
#include "base/http.h"
#include "base/http_internal.h"
#include "base/ip.h"
#include "base/strings.h"
#include "base/url.h"

namespace zorv::base::http {

using internal::EffectivePort;

namespace {

// net.SplitHostPort for the NO_PROXY entries: "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  // The last colon is taken, so "[::1]:80" splits before the port and not inside the brackets.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = s.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    // Only the brackets are dropped: "[::1]" leaves "::1".
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // a bare IPv6 address, not host:port
  }
  host = std::string(h);
  port = std::string(s.substr(colon + 1));
  return true;
}

// The first of the variables with a non-empty value, or nothing.
std::optional<std::string> EnvAny(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    std::string v = env::Get(n);
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

// Go's httpproxy: may `host:port` go through the proxy, given NO_PROXY?
bool UseProxy(const std::string& host_in, const std::string& port) {
  // A URL without a host always goes through the proxy.
  if (host_in.empty()) return true;
  // A loopback host never goes through the proxy, even with NO_PROXY unset.
  if (ip::IsLoopbackHost(host_in)) return false;
  // Parsed once for the prefix and address entries below; empty when the host is a name.
  const auto addr = ip::Parse(host_in);
  const auto no_proxy = EnvAny({"NO_PROXY", "no_proxy"});
  if (!no_proxy) return true;
  std::string host = LowerAscii(TrimAsciiSpace(host_in));

  std::string_view list = *no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // After the last item the list becomes empty; an empty item from ",," or a trailing comma is
    // skipped below.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    std::string p = LowerAscii(TrimAsciiSpace(item));
    if (p.empty()) continue;
    if (p == "*") return false;
    if (auto prefix = ip::ParsePrefix(p)) {
      if (addr && prefix->Contains(*addr)) return false;
      continue;
    }
    std::string phost, pport;
    // "example.com:8080" gives host "example.com" and port "8080"; ":8080" has no host and is
    // skipped, and an entry without a port matches any port.
    if (SplitHostPort(p, phost, pport)) {
      if (phost.empty()) continue;
    } else {
      phost = p;
      pport.clear();
    }
    // An address entry matches only the same address, and then only its port when it names one.
    if (auto paddr = ip::Parse(phost)) {
      if (addr && *addr == *paddr && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.empty()) continue;
    // "*.example.com" becomes ".example.com", the same as the leading-dot form.
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool match_host = false;
    // The check above keeps phost non-empty here.
    if (phost[0] != '.') {
      match_host = true;
      phost = "." + phost;
    }
    // Entry "example.com" becomes ".example.com" with match_host set, so "api.example.com" and
    // "example.com" hit and "badexample.com" misses; entry ".example.com" hits only subdomains.
    bool hit = host.ends_with(phost) || (match_host && host == std::string_view(phost).substr(1));
    if (hit && (pport.empty() || pport == port)) return false;
  }
  return true;
}

}  // namespace

std::string ProxyForURL(std::string_view url_text) {
  auto u = url::Parse(url_text);
  if (!u) return "";
  std::optional<std::string> proxy;
  // The scheme picks the variables; any other scheme gets no proxy.
  if (u->scheme == "https") {
    proxy = EnvAny({"HTTPS_PROXY", "https_proxy"});
  } else if (u->scheme == "http") {
    proxy = EnvAny({"HTTP_PROXY", "http_proxy"});
  }
  if (!proxy) return "";
  // The port is the effective one, so an entry "host:443" matches an https URL that names no port.
  if (!UseProxy(u->host, EffectivePort(*u))) return "";
  std::string value = *proxy;
  auto parsed = url::Parse(value);
  if (!parsed ||
      (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5")) {
    // A bare "host:port" means an HTTP proxy.
    if (url::Parse("http://" + value)) return "http://" + value;
  }
  return value;
}

namespace internal {

std::string ProxyAuthorization(const url::URL& proxy) {
  if (!proxy.has_user_info) return "";
  auto user = url::QueryUnescape(proxy.user_info);
  // When unescaping fails the raw user info is used.
  std::string plain = user ? *user : proxy.user_info;
  // A user without a password is sent as "alice:", an empty password.
  if (plain.find(':') == std::string::npos) plain += ":";
  return "Basic " + EncodeStdBase64(plain);
}

Result<void> Tunnel(Conn& conn, const url::URL& target, const std::string& auth, const Waiter& w) {
  // An IPv6 host is bracketed: "::1" on https gives "[::1]:443".
  std::string host_port = target.host.find(':') != std::string::npos
                              ? "[" + target.host + "]:" + EffectivePort(target)
                              : target.host + ":" + EffectivePort(target);
  std::string req = "CONNECT " + host_port + " HTTP/1.1\r\nHost: " + host_port + "\r\n";
  if (!auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
  req += "\r\n";
  ZORV_CHECK(conn.WriteAll(req, w));
  Reader r(conn, w);
  Response res = ZORV_TRY(ReadHead(r));
  // Only 200 opens the tunnel; the error text is the proxy's status text, of kind transport.
  if (res.status_code != 200) {
    return Fail(Error(res.status, ErrorKind::transport));
  }
  return {};
}

}  // namespace internal

}  // namespace zorv::base::http
