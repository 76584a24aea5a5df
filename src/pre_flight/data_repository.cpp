/*
 * Holds the repository address and decides which addresses are acceptable. Loading takes the
 * environment's value as it stands; data_repository_address_allowed is a separate call that cuts
 * out the host and weighs it against the scheme.
 */
#include "pre_flight/data_repository.h"

#include <cstdlib>

#include "engine/base.h"

std::string data_repository_address{DATA_REPOSITORY_DEFAULT_ADDRESS};

void load_data_repository_address() {
  const char* value = std::getenv("QUORLS_DATA_REPOSITORY_URL");
  // An unset variable and one set to nothing both give the default.
  data_repository_address = value && *value ? std::string(value) : std::string(DATA_REPOSITORY_DEFAULT_ADDRESS);
}

namespace {

// The host of "scheme://[user@]host[:port]/...", without brackets; empty when there is none.
std::string_view address_host(std::string_view rest) {
  const size_t end = rest.find('/');
  std::string_view authority = rest.substr(0, end);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 host is cut out before the search for a port, because it holds colons itself:
  // [::1]:80 gives ::1.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool host_is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  s32 parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    s32 value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    parts++;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace

bool data_repository_address_allowed(std::string_view address) {
  for (std::string_view secure : {"https://", "svn+ssh://"}) {
    if (address.starts_with(secure)) return !address_host(address.substr(secure.size())).empty();
  }
  for (std::string_view plain : {"svn://", "http://"}) {
    if (address.starts_with(plain)) return host_is_loopback(address_host(address.substr(plain.size())));
  }
  return false;
}
