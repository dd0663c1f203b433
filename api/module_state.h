// Module-wide state: the current server object (kept after a stop, replaced by the next
// start), the running flag (1 between a successful start and the next stop) and the limits
// every server is started with (wyr_set_limit).
#pragma once

#include <cstdint>
#include <memory>

class CWyrServer;
struct ConnectionLimits;

extern std::shared_ptr<CWyrServer> g_server;
extern int32_t g_running;
extern ConnectionLimits g_limits;
