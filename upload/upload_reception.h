// Upload body reception: the outcome of each step, and what the connection hands to it.
#pragma once

#include <cstdint>

// What became of an upload after a receive of its body.
enum UploadResult : int32_t {
  kUploadNone = 0,     // no body has been received
  kUploadGoingOn = 1,  // more of the body is expected
  kUploadStored = 2,   // the first part's content is stored under its name
  kUploadFailed = 3,   // nothing was stored (and nothing is left behind)
};
