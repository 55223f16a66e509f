// The program's run sequence: banner, usage, defaults, configuration,
// switches, then the jobs in their fixed order.
#pragma once

#include <string>
#include <vector>

namespace kestrel {

constexpr const char* kVersion = "1.04";

// Runs the program with its parameters (argv[0] is the program as started);
// returns the exit code.
int RunKestrel(int argc, char** argv);

// Parses the parameters after the program name into the settings; false and
// the offending parameter for a switch letter the program does not know.
bool ParseCommandLine(const std::vector<std::string>& params, std::string& invalid);

// Reads the configuration file from the program's directory into the settings.
void ReadConfig();

// SysopUpper, SysopSwapped and FromName, derived from SysopName.
void DeriveSysopNames();

}  // namespace kestrel
