// lorvane-parallel's options.
#pragma once

#include <string>
#include <vector>

namespace parallel {

struct options {
    long jobs = 0;       // workers at once; 0: one a core
    long part_names = 0; // names in a part; 0: parts of the list's bytes
    std::string ssh;     // the command that reaches other hosts, or empty
    std::vector<std::string> hosts;
    std::string part_of; // the worker of a part on another host: the search string, in hex
};

// The options of argv; wrong ones end the process with status 2 and a line on standard
// error, --help with the usage on standard output.
options parse(int argc, char** argv);

} // namespace parallel
