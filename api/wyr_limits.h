// Limits on what one client may hold of the server (an extension beside <wyr/wyr_api.h>):
// how long a connection may go without progress, and how many connections from one address
// may be receiving an upload or being answered at once. A host that never calls these gets
// the defaults below. Call them on the thread of the server, like the four functions.
#pragma once

#include <cstdint>

#include "wyr_api.h"

enum WYR_LIMIT : int32_t {
  // Milliseconds a connection may go without a byte of its request's head (default 60000),
  // of its declared body (an upload: 60000), or without the client taking a byte of its
  // answer (60000). Then it is closed; an upload it was receiving leaves nothing behind.
  WYR_LIMIT_HEAD_MS = 1,
  WYR_LIMIT_BODY_MS = 2,
  WYR_LIMIT_SEND_MS = 3,
  // Connections from one address (an IPv6 client counted by its /64) that may be receiving
  // a body or being answered at once (default 256); one more is closed at once, unanswered.
  // Connections still sending their head are not counted.
  WYR_LIMIT_ANSWERS_PER_ADDRESS = 4,
  // Milliseconds a connection kept open after an answer (its client asked for it) may wait
  // for the first byte of its next request (default 5000); then it is closed.
  WYR_LIMIT_IDLE_MS = 5,
};

// Sets `limit` to `value` for the current server, its connections included, and for every
// server started later. False, and nothing changed, for an unknown limit or a value below 1.
WYR_API bool wyr_set_limit(WYR_LIMIT limit, int64_t value);

enum WYR_COUNT : int32_t {
  // Connections closed at once because their address had WYR_LIMIT_ANSWERS_PER_ADDRESS
  // answers in progress already.
  WYR_COUNT_OVER_ADDRESS_LIMIT = 1,
};

// How many of `count` the current server object has seen since its start (it is kept after
// a stop, until the next start); 0 before the first start or for an unknown count.
WYR_API uint64_t wyr_get_count(WYR_COUNT count);
