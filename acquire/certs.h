// Why an HTTPS download could not check the server's certificate, in words a person at the
// recorder can act on: a clock set before this updater was built, a missing or empty CA bundle.
#pragma once

#include <ctime>
#include <string>

// When this updater was built (seconds since 1970, UTC): the earliest time a recorder running it
// can have.
time_t UPDATE_BuildTime();
// The cause of a certificate failure of the library (iCode: its failure code) when one is known,
// as "; CAUSE" to be added to the failure's description, or empty: the recorder's clock (read
// through the platform's time) before tBuilt, or the CA bundle pszBundle (the path the library
// opens) missing or empty. Other failure codes have none.
std::string UPDATE_CertificateCause(int iCode, const char *pszBundle, time_t tBuilt);
