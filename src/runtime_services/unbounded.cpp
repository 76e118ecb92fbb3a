// Unbounded strings and the search for one inside another.
#include "unbounded.hpp"

#include "failures.hpp"

namespace runtime {

unbounded_string to_unbounded_string(text source) {
    return unbounded_string(source);
}

text to_string(const unbounded_string& source) {
    return source;
}

std::size_t index(const unbounded_string& source, text pattern) {
    if (pattern.empty()) {
        throw pattern_error("the search string is empty");
    }
    const std::size_t found = text(source).find(pattern);
    return found == text::npos ? 0 : found + 1;
}

} // namespace runtime
