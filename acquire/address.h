// The server address check of TFTP and FTP requests.
#pragma once

#include "common/types.h"

int UPDATE_CheckRemoteAddr(const UPDATE_PARAM_S *pstParam);
int UPDATE_CheckIpAddr(const char *pszAddr);
