/*
 * signing.h -- archive signatures on the maker's side: RSA keys, the
 * public-key blob of the program's key resource, signing an archive, and
 * the `vla keygen` and `vla sign` commands (verify.h has `vla verify`).  Built on the
 * native face (OpenSSL's libcrypto).
 */
#ifndef VELLUM_TOOLS_VLA_SIGNING_H
#define VELLUM_TOOLS_VLA_SIGNING_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vla/verify.h"

namespace vla {

/* A new RSA key of `bits` bits as an unencrypted PEM private key. */
bool GenerateKey(unsigned bits, std::string *pem, std::string *error);

/* The public-key blob of a PEM key (private or public): BLOBHEADER of
 * type 6, version 2, CALG_RSA_SIGN; RSAPUBKEY "RSA1", bits, exponent; the
 * modulus least significant byte first.  84 bytes for 512 bits. */
bool PublicKeyBlob(const std::string &pem, std::vector<uint8_t> *blob, std::string *error);

/*
 * Signs the archive held in `file` (a bare archive or one behind a
 * program) with the PEM private key: writes "(signature)" (key number 0)
 * in place when the archive has one of the right size and form, else adds
 * or moves it behind the archive's data and writes the tables anew
 * ("(attributes)" grows by the new entry).  The signature file's CRC in
 * "(attributes)" is set to 0 (not checked).
 */
bool SignArchive(std::vector<uint8_t> *file, const std::string &pem, std::string *error);

/* The commands; `args` are the words after the command's name.  Exit
 * codes 0 done, 1 failure, 2 usage. */
int CmdKeygen(const std::vector<std::string> &args);
int CmdSign(const std::vector<std::string> &args);

} // namespace vla

#endif
