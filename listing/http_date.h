// HTTP dates live in response/, beside the file answers that write Last-Modified and read
// If-Modified-Since; the listing's date column is one of their users.
#pragma once

#include "response/http_date.h"
