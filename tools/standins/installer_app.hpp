// The Installer application (/System/Library/CoreServices/Installer.app) opened on one package.
#pragma once

#include <string>

namespace standin {

// Shows the package's title and choices and installs what the user keeps chosen, or follows the
// answer file in tests; returns once the Installer has quit: 0 whether it installed or the user
// cancelled (quitting the Installer is not an error), 1 when there is neither a desktop nor an
// answer file.
int run_installer_app(const std::string& package);

}  // namespace standin
