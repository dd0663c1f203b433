// What the platform library shows the module and the host. It is built with hidden
// visibility: only the declarations marked WYR_PLATFORM_API are exported, and a class marked
// so keeps its private helpers to the library by marking them WYR_PLATFORM_LOCAL.
// (The installed headers, which cannot include this one, define WYR_PLATFORM_API alike.)
#pragma once

#ifndef WYR_PLATFORM_API
#define WYR_PLATFORM_API __attribute__((visibility("default")))
#endif
#define WYR_PLATFORM_LOCAL __attribute__((visibility("hidden")))
