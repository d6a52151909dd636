// Symbol visibility of the shared library: everything is hidden unless marked.
#pragma once

#if defined(TARSIO_BUILDING_SHARED)
#define TARSIO_API __attribute__((visibility("default")))
#else
#define TARSIO_API
#endif
