// beidou-data: queries and exports of the centre's record, and its upkeep (prune, backup).
#pragma once

#include <ostream>
#include <string>
#include <vector>

// Runs the tool on the arguments (without the program name). Exit status: 0 done, 1 the store could not be
// reached or failed, 2 bad arguments. Results go to out, the one-line errors to err.
int RunData(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool bTerminal);
