// Operating-system services (GOS): binary semaphores and a process-wide counter.
#pragma once

#include <revorav/api.h>

enum { GOS_FAILED = 0, GOS_OK = 5 };

// Lives in its user's memory, so that making one allocates nothing.
typedef struct GOS_Semaphore {
    uint64_t storage[12];
} GOS_Semaphore;

typedef struct GOS_Services {
    int (*sem_create)(const char* name, GOS_Semaphore* semaphore);
    int (*sem_wait)(GOS_Semaphore* semaphore, uint32_t limit);
    int (*sem_signal)(GOS_Semaphore* semaphore);
    int (*sem_destroy)(GOS_Semaphore* semaphore);
    uint32_t (*global_counter)(void);
} GOS_Services;

// Semaphores and the counter of this process, for VELK_HostServices; a static record, never NULL.
REVORAV_API const GOS_Services* GOS_default_services(void);

// Each returns GOS_OK on success, and GOS_FAILED for null services, a null semaphore or services that lack the call.
// A new semaphore is free. The default services wait for as long as it takes, whatever the limit.
REVORAV_API int GOS_sem_create(const GOS_Services* os, const char* name, GOS_Semaphore* semaphore);
REVORAV_API int GOS_sem_wait(const GOS_Services* os, GOS_Semaphore* semaphore, uint32_t limit);
REVORAV_API int GOS_sem_signal(const GOS_Services* os, GOS_Semaphore* semaphore);
REVORAV_API int GOS_sem_destroy(const GOS_Services* os, GOS_Semaphore* semaphore);

// Differs on every call and is never 0. It starts at 2^31, clear of the ids given to anonymous clips. Null services
// count with the library's own.
REVORAV_API uint32_t GOS_global_counter(const GOS_Services* os);
