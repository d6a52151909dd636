/* Symbol visibility of the shared library: everything is hidden unless marked.
 * Usable from C and C++. */
#ifndef TARSIO_EXPORT_H
#define TARSIO_EXPORT_H

#if defined(TARSIO_BUILDING_SHARED)
#define TARSIO_API __attribute__((visibility("default")))
#else
#define TARSIO_API
#endif

#endif /* TARSIO_EXPORT_H */
