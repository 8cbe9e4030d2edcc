// Signing packages (host tools and tests): key pairs and the signature block of signature.h.
#pragma once

#include <string>

// Makes a new ECDSA P-256 key pair as PEM texts (private key in SEC1 "EC PRIVATE KEY" form, public
// key as SubjectPublicKeyInfo); 0, or -1 with a message.
int UPDATE_MakeKeyPair(std::string *pstrPrivatePem, std::string *pstrPublicPem, std::string *pstrErr);
// Signs a package in place with the private key (PEM or DER text): writes the block where
// signature.h says. Refuses a package whose checksum does not match its version text, and one that
// has no room for a block. 0, or -1 with a message.
int UPDATE_SignPackage(const char *pszPkgPath, const std::string &strPrivateKey, std::string *pstrErr);
