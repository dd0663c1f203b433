// Module-wide state: the current server object (kept after a stop, replaced by the next
// start), the running flag (1 between a successful start and the next stop), the limits
// every server is started with (wyr_set_limit), the addresses it listens on and the gate it
// asks (wyr_set_listen_addresses, wyr_set_auth), and the TLS context of servers started from
// now on (wyr_set_tls; null: plain HTTP).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class AccessGate;
class CWyrServer;
struct ConnectionLimits;
struct ListenAddress;
namespace platform {
class TlsContext;
}

extern std::shared_ptr<CWyrServer> g_server;
extern int32_t g_running;
extern ConnectionLimits g_limits;
extern std::vector<ListenAddress> g_listen_addresses;  // empty: every address
extern std::shared_ptr<AccessGate> g_gate;             // null: nobody is asked
extern std::shared_ptr<const platform::TlsContext> g_tls;
