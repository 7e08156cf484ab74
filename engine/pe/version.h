// One place for the engine's version: the ELF data symbols and the PE resource.
#define NIVEX_ENGINE_FILEVERSION 1, 0, 0, 1
#define NIVEX_ENGINE_VERSION_TEXT "1.00.0.00001"
