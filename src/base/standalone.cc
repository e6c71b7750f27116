#include "base/standalone.h"

#include <nss.h>
#include <openssl/ssl.h>

#include <mutex>

namespace zorv::base::standalone {

void UseBuiltInNameServices() {
  // Done once, on first need: reading /etc/nsswitch.conf at every start would cost commands
  // that never look a name up.
  static std::once_flag once;
  std::call_once(once, [] {
    // It fails only for a database that glibc does not know, and it knows these two. From
    // then on glibc no longer reads /etc/nsswitch.conf again when it changes.
    (void)::__nss_configure_lookup("hosts", "files dns");
    (void)::__nss_configure_lookup("services", "files");
  });
}

void UseBuiltInCrypto() {
  // The first initialization decides: once it has run without the configuration, the later
  // ones that ask for it (every SSL_CTX_new does) leave it unread.
  (void)::OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace zorv::base::standalone
