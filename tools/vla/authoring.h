/*
 * authoring.h -- the commands that make and rehearse a patch: `vla diff`
 * (diff.cpp) and `vla check` (check.cpp).  `args` are the words after the
 * command's name; exit codes as the tool's (check adds 3: the run would
 * succeed with warnings).
 */
#ifndef VELLUM_TOOLS_VLA_AUTHORING_H
#define VELLUM_TOOLS_VLA_AUTHORING_H

#include <string>
#include <vector>

namespace vla {

int CmdDiff(const std::vector<std::string> &args);
int CmdCheck(const std::vector<std::string> &args);

} // namespace vla

#endif
