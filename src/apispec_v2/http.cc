/*
 * Requests and answers share one linear header search that compares names with strcasecmp, so the
 * first pair whose name matches in any case is returned; SetHeader keeps that lookup unambiguous.
 */
#include "apispec_v2/http.h"

#include <strings.h>

#include <algorithm>

namespace posnode::apispec_v2 {
namespace {

std::optional<std::string> Find(const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace

void HttpRequest::SetHeader(const std::string& name, const std::string& value) {
  // Every pair with a matching name goes first, so the appended pair is the only one Header can
  // find.
  std::erase_if(headers,
                [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
  headers.emplace_back(name, value);
}

std::optional<std::string> HttpRequest::Header(const std::string& name) const {
  return Find(headers, name);
}

std::optional<std::string> HttpResponse::Header(const std::string& name) const {
  return Find(headers, name);
}

}  // namespace posnode::apispec_v2
