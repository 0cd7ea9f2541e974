// The command-line client's entry: options, start-up, the choice of one
// test mode, shutdown and the exit code.
#pragma once

#include <boost/program_options/options_description.hpp>

namespace zarvo {
namespace quennic {

// Both option groups in the order the usage text lists them.
boost::program_options::options_description buildOptions();

// The whole run of quennic_app; returns its exit code unless a mode ends
// the process itself.
int runQuennic(int argc, char** argv);

} // namespace quennic
} // namespace zarvo
