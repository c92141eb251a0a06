#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(VANTREL_RELEASE_GNUTLS)
#include <gnutls/gnutls.h>
#endif

#include "cli/cli.hpp"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Before any thread starts: glibc would give threads that meet contention arenas of their own,
  // each keeping its own touched free pages. The gateway is idle most of the time and its threads
  // allocate little, so one shared arena is worth the rare wait for its lock.
  ::mallopt(M_ARENA_MAX, 1);
#endif
#if defined(VANTREL_RELEASE_GNUTLS)
  // GnuTLS comes in only as a dependency of dependencies (the HTTP client's LDAP and RTMP
  // support) and nothing here speaks TLS through it, yet on load it initialises itself and keeps
  // about 100 kB of parsed ASN.1 tables. This drops that implicit reference; a library that does
  // use GnuTLS calls gnutls_global_init first and gets it all back.
  gnutls_global_deinit();
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  return vantrel::cli::Main(args);
}
