// The program's entry point.
#include "entry.hpp"

int main() {
    return lorvane::run_program();
}
