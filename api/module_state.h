// Module-wide state: the current server object (kept after a stop, replaced by the next
// start) and the running flag (1 between a successful start and the next stop).
#pragma once

#include <cstdint>
#include <memory>

class CWyrServer;

extern std::shared_ptr<CWyrServer> g_server;
extern int32_t g_running;
