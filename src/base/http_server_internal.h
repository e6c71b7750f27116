// The server's look-up of a peer socket's owner, open to its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/http_server.h"

namespace zorv::base::http_server::internal {

// The uid column of the row of a kernel TCP table (the text of /proc/net/tcp, or of
// /proc/net/tcp6 when `v6_table`) whose local address is `peer` and whose remote address is
// `local`. An IPv4 end is also found in the IPv6 table, as the mapped address an IPv6 socket
// connected to an IPv4 address shows. Nothing when no row matches or the row's socket is not
// established (a closed one is listed with uid 0, whoever had it); malformed rows are skipped.
std::optional<uint32_t> FindSocketOwner(std::string_view table, bool v6_table,
                                        const SocketEnd& peer, const SocketEnd& local);

// FindSocketOwner over this machine's /proc/net/tcp and /proc/net/tcp6.
std::optional<uint32_t> ProcSocketOwner(const SocketEnd& peer, const SocketEnd& local);

}  // namespace zorv::base::http_server::internal
