/*
 * verify.h -- `vla verify` and the keys it checks with, on both faces.
 */
#ifndef VELLUM_TOOLS_VLA_VERIFY_H
#define VELLUM_TOOLS_VLA_VERIFY_H

#include <cstdint>
#include <string>
#include <vector>

namespace vla {

/* A key file as --key takes it as a public-key blob: a public-key blob,
 * or (where the tool can sign) a PEM key. */
bool ReadKeyFile(const std::string &path, std::vector<uint8_t> *blob, std::string *error);

/* The key a program checks its archive with: a Windows program's key
 * resource or the one key blob of a native program; `program` is the
 * file's bytes before the archive.  `source` says which. */
bool KeyOfProgram(const std::vector<uint8_t> &program, std::vector<uint8_t> *blob, std::string *source,
                  std::string *error);

/* `vla verify`; `args` are the words after the command's name.  Exit
 * codes 0 done, 1 failure, 2 usage. */
int CmdVerify(const std::vector<std::string> &args);

} // namespace vla

#endif
