// Registry values of HKEY_LOCAL_MACHINE, read from ROOT/System_Disk/Trelvane/registry.txt.
//
//   # comment
//   [Comm\LAN1\Parms\TcpIp]
//   IpAddress = multi:"192.168.1.10"        REG_MULTI_SZ, one or more "..." separated by ','
//   Subnetmask = multi:"255.255.255.0"
//   DefaultGateway = "192.168.1.1"          REG_SZ
//   LAN1 = dword:4                          REG_DWORD, decimal or 0x hexadecimal
//
// Key and value names ignore case. Texts are 8-bit characters; a multi-string value is its
// texts each with a NUL, then one more NUL. Writes (RegSetValueEx, RegDeleteValue,
// RegCreateKeyEx) change the values in memory only and are never written back: the driver
// does not change the controller's network settings.
#pragma once

#include <cstdint>

#include "host/ce_base.h"

typedef void* HKEY;
typedef int32_t LONG;
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<intptr_t>(0x80000002)))

constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD KEY_READ = 0x20019;

LONG RegOpenKeyEx(HKEY root, const char* subkey, DWORD options, DWORD access, HKEY* key);
// data may be null to ask for the size; *size is the buffer size in, the value size out.
// ERROR_MORE_DATA when the buffer is too small (nothing is copied).
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* reserved, DWORD* type, uint8_t* data,
                     DWORD* size);
LONG RegCreateKeyEx(HKEY root, const char* subkey, DWORD reserved, char* class_name,
                    DWORD options, DWORD access, void* security, HKEY* key, DWORD* disposition);
LONG RegSetValueEx(HKEY key, const char* name, DWORD reserved, DWORD type, const uint8_t* data,
                   DWORD size);
LONG RegDeleteValue(HKEY key, const char* name);
LONG RegCloseKey(HKEY key);

// Reads registry.txt again (first use reads it too); the lines refused, each reported on
// stderr. host_registry_load_text loads from a text instead (tests).
int host_registry_load();
int host_registry_load_text(const char* text);
