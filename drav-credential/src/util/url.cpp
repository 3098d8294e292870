#include "drav_credential/util/url.h"

#include <algorithm>
#include <cctype>

#include <uriparser/Uri.h>

#include "drav_base/loading/library_symbols.h"

namespace drav_credential::util {

namespace {

struct UriParser {
  decltype(&::uriParseSingleUriExA) parse = nullptr;
  decltype(&::uriFreeUriMembersA) free_members = nullptr;
};

// The URL parser, loaded when a URL is first parsed: a call that names no remote never maps it.
drav_base::loading::LoadedOnce<UriParser> g_parser;

bool load_parser(UriParser& functions, std::string& failure) {
  drav_base::loading::LibrarySymbols library;
  if (!library.open("liburiparser.so.1", "the URL parser liburiparser.so.1", failure)) return false;
  library.find(functions.parse, "uriParseSingleUriExA");
  library.find(functions.free_members, "uriFreeUriMembersA");
  return library.complete(failure);
}

std::string range(const UriTextRangeA& r) {
  if (!r.first || !r.afterLast) return {};
  return std::string(r.first, r.afterLast);
}

// Leading and trailing spaces and control characters are dropped, tabs and line breaks
// inside are removed, as browsers do with addresses.
std::string clean(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  return out;
}

}  // namespace

drav_base::Result<Url, UrlError> Url::parse(std::string_view input) {
  std::string failure;
  const UriParser* parser = g_parser.get(load_parser, failure);
  if (!parser) return drav_base::Err(UrlError{failure});
  std::string text = clean(input);
  UriUriA uri;
  const char* error_pos = nullptr;
  if (parser->parse(&uri, text.data(), text.data() + text.size(), &error_pos) != URI_SUCCESS)
    return drav_base::Err(UrlError{"invalid URL syntax at position " +
                                    std::to_string(error_pos ? error_pos - text.data() : 0)});
  struct Free {
    const UriParser* parser;
    UriUriA* u;
    ~Free() { parser->free_members(u); }
  } free_members{parser, &uri};
  if (!uri.scheme.first) return drav_base::Err(UrlError{"relative URL without a base"});

  Url url;
  url.scheme_ = range(uri.scheme);
  std::transform(url.scheme_.begin(), url.scheme_.end(), url.scheme_.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Where the authority, path, query and fragment lie is found in the text itself: for an empty
  // part (an empty host, port or query) the parser's ranges may point at a constant of its own
  // rather than into the text, so they cannot be used as positions. In a valid URL the
  // authority ends at the first "/", "?" or "#", and the path at the first "?" or "#".
  const char* end = text.data() + text.size();
  const char* after_scheme = text.data() + (uri.scheme.afterLast - uri.scheme.first) + 1;  // past ':'
  const char* path_begin = after_scheme;
  std::string authority;
  const bool has_authority = end - after_scheme >= 2 && after_scheme[0] == '/' && after_scheme[1] == '/';
  if (has_authority) {
    bool bracketed = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
    std::string host = range(uri.hostText);
    url.host_ = bracketed ? "[" + host + "]" : host;
    url.host_is_ip_ = uri.hostData.ip4 != nullptr || uri.hostData.ip6 != nullptr;
    std::string port_text = range(uri.portText);
    if (!port_text.empty()) {
      if (port_text.size() > 5 || std::stoul(port_text) > 65535)
        return drav_base::Err(UrlError{"port out of range: " + port_text});
      url.port_ = static_cast<std::uint16_t>(std::stoul(port_text));
    }
    path_begin = std::find_if(after_scheme + 2, end, [](char c) { return c == '/' || c == '?' || c == '#'; });
    authority = "//";
    if (uri.userInfo.first) authority += range(uri.userInfo) + "@";
    authority += url.host_;
    if (url.port_) authority += ":" + std::to_string(*url.port_);
  }
  const char* path_end = std::find_if(path_begin, end, [](char c) { return c == '?' || c == '#'; });
  url.path_ = std::string(path_begin, path_end);
  url.path_ends_text_ = path_end == end;
  url.text_ = url.scheme_ + ":" + authority + std::string(path_begin, end);
  return url;
}

std::string Url::host_unbracketed() const {
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') return host_.substr(1, host_.size() - 2);
  return host_;
}

std::string domain_from_url_or_url(const Url& url) {
  if (!url.host().empty() && !url.host_is_ip()) return url.host();
  return url.as_str();
}

drav_base::Result<std::string, UrlError> domain_from_url_str_or_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return drav_base::Err(std::move(url).error());
  return domain_from_url_or_url(url.value());
}

std::string get_domain_or_empty(std::string_view text) {
  auto domain = domain_from_url_str_or_url(text);
  return domain ? std::move(domain).value() : std::string();
}

}  // namespace drav_credential::util
