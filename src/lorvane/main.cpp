// The program's entry point.
#include "entry.hpp"

#include <csignal>

int main() {
    // Past a file-size limit, a write then fails with EFBIG and the run says so, instead of
    // the signal ending it without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    return lorvane::run_program();
}
