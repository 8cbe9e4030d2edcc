// Requests to the platform's nvram driver ("/dev/hal_nvram").
//
// On a recorder the node is the driver's character device and the request goes to the kernel.
// In a simulated recorder the node is a regular file: this code stands in for the driver and
// records every variable set as a "NAME=VALUE" line in that file (and, when the recorder keeps
// a journal, as a "/dev/hal_nvram NAME=VALUE" line there).
#pragma once

#include <cstddef>

// The driver's "set variable" request; its argument is a 64-byte name and a 1024-byte value.
inline constexpr unsigned long PLATFORM_NVRAM_SET = 0x00040615;
inline constexpr size_t PLATFORM_NVRAM_NAME_LEN = 64;
inline constexpr size_t PLATFORM_NVRAM_VALUE_LEN = 1024;

// Result and errno as ioctl().
int PLATFORM_NvramIoctl(int iFd, unsigned long ulRequest, void *pArg);
