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
    // A part's worker on another host, as the run over hosts starts it: the search string in
    // hex ("-" for the empty one), and the job's number.
    std::string part_of;
    unsigned long sequence = 0;
    // The run's output, where it is a regular file: its inode, which the part leaves to its
    // turn, since the host's own output is another file. 0: none.
    unsigned long output_inode = 0;
};

// The options of argv; wrong ones end the process with status 2 and a line on standard
// error, --help with the usage on standard output.
options parse(int argc, char** argv);

} // namespace parallel
