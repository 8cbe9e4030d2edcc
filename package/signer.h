// Signing packages (host tools and tests): key pairs and the signature block of signature.h.
#pragma once

#include <cstdint>
#include <string>

#include "package/signature.h"

// Makes a new ECDSA P-256 key pair as PEM texts (private key in SEC1 "EC PRIVATE KEY" form, public
// key as SubjectPublicKeyInfo "PUBLIC KEY"); 0, or -1 with a message.
int UPDATE_MakeKeyPair(std::string *pstrPrivatePem, std::string *pstrPublicPem,
                       std::string *pstrErr);
// The public key (PEM) and key id of a private key text (PEM or DER; SEC1 or PKCS#8, as
// `openssl ecparam -genkey` and `openssl genpkey` write them); 0, or -1 with a message.
int UPDATE_PublicKeyOf(const std::string &strPrivateKey, std::string *pstrPublicPem,
                       uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN], std::string *pstrErr);
// Signs a package (a host path) in place with the private key: writes the block where
// signature.h says, replacing an earlier block. Refuses a package whose checksum does not match
// its version text, one that has no place for the block, one whose block place holds other
// bytes, and one with a sub-image overlapping it. 0 (the key id in *pstrKeyId when given), or
// -1 with a message; a refused package is left as it was.
int UPDATE_SignPackage(const char *pszPkgPath, const std::string &strPrivateKey,
                       std::string *pstrErr, std::string *pstrKeyId = nullptr);
// Writes a digest block (the SHA-256 of the signed bytes, no key) where a signature's block
// lies, replacing an earlier block: what a package built without a key carries. Refuses a
// package that has no place for it or whose place holds other bytes. 0, or -1 with a message; a
// refused package is left as it was.
int UPDATE_DigestPackage(const char *pszPkgPath, std::string *pstrErr);
