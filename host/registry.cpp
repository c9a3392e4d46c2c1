// STAND-IN (being filled in): an empty registry.
#include "host/registry.h"

LONG RegOpenKeyEx(HKEY, const char*, DWORD, DWORD, HKEY* key) { if (key) *key = nullptr; return ERROR_FILE_NOT_FOUND; }
LONG RegQueryValueEx(HKEY, const char*, DWORD*, DWORD*, uint8_t*, DWORD*) { return ERROR_FILE_NOT_FOUND; }
LONG RegCreateKeyEx(HKEY, const char*, DWORD, char*, DWORD, DWORD, void*, HKEY* key, DWORD*) { if (key) *key = nullptr; return ERROR_FILE_NOT_FOUND; }
LONG RegSetValueEx(HKEY, const char*, DWORD, DWORD, const uint8_t*, DWORD) { return ERROR_FILE_NOT_FOUND; }
LONG RegDeleteValue(HKEY, const char*) { return ERROR_FILE_NOT_FOUND; }
LONG RegCloseKey(HKEY) { return ERROR_SUCCESS; }
int host_registry_load() { return 0; }
int host_registry_load_text(const char*) { return 0; }
