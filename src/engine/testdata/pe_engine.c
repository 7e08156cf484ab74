/* A stand-in PE engine built with the mingw-w64 cross compiler, to load the
 * output of a real toolchain: the entry and dispatcher follow the System V
 * convention, the dispatcher is reached through a table that needs a base
 * relocation, and a version resource carries 7.0.81.1234. */
typedef unsigned int u32;

static u32 __attribute__((sysv_abi)) dispatch(void* context, u32 code) {
  (void)context;
  return code + 1;
}

/* volatile keeps the absolute address (and so the .reloc entry) in the image */
void* volatile dispatchers[1] = {(void*)dispatch};

__declspec(dllexport) void* __attribute__((sysv_abi))
NIVEX_InitDll(void* table, u32 count, void* environment, u32 reserved) {
  (void)table;
  (void)environment;
  (void)reserved;
  return count == 90 ? dispatchers[0] : 0;
}
