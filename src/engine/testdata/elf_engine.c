/* A stand-in ELF engine for the loader tests, built in several variants by
 * leaving out one of the symbols the host looks for. */
#include <stdint.h>

#ifndef NO_ENTRY
static uint32_t dispatcher(void* context, uint32_t code) {
  (void)context;
  return code;
}

void* NIVEX_InitDll(void* table, uint32_t count, void* environment, uint32_t reserved) {
  (void)table;
  (void)environment;
  (void)reserved;
  return count == 90 ? (void*)dispatcher : (void*)0;
}
#endif

#ifndef NO_VERSION
const uint32_t engine_version = 1105;
#endif

#ifndef NO_BUILD
const char engine_build[] = "2210241838";
#endif
