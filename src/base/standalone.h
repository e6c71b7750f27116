// The release binary is linked statically, glibc and OpenSSL included, so that it runs on any
// x86-64 Linux whatever C library the machine has. Two roads of those libraries still lead into
// the dynamic loader: a name service module that /etc/nsswitch.conf names, and an OpenSSL
// provider or engine module that OpenSSL's configuration file names. Either would load shared
// libraries built for the machine's own C library into this process. These calls keep the
// program off both.
#pragma once

namespace zorv::base::standalone {

// Host names are then looked up in /etc/hosts and then by DNS (as /etc/resolv.conf says), and
// service names in /etc/services, whatever /etc/nsswitch.conf names: glibc serves these from
// its own code. Thread-safe, and only the first call does anything; make it before the first
// lookup of the process, and before a library that resolves names on threads of its own starts.
void UseBuiltInNameServices();

// OpenSSL reads no configuration file (OPENSSL_CONF or its own), so that it loads no module;
// its built-in default provider serves every algorithm the program uses. Thread-safe; make it
// before the first TLS context.
void UseBuiltInCrypto();

}  // namespace zorv::base::standalone
