// What open refuses to read.
#include "open_rules.hpp"

#include "failures.hpp"
#include "text_io.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

namespace runtime {

std::optional<refusal> refused(text name, const struct stat* opened) {
    // A NUL is said first: a list that find -print0 wrote is one long name.
    const bool holds_nul = name.find('\0') != text::npos;
    // Said without a copy of the name: a listed name may be as long as a file.
    if (name.size() >= PATH_MAX) {
        const std::string length = "a name of " + std::to_string(name.size()) + " bytes";
        return holds_nul ? refusal{false, 0, length + " " + std::string(holds_a_nul), false}
                         : refusal{false, ENAMETOOLONG, length + ": " + std::strerror(ENAMETOOLONG),
                                   false};
    }
    if (holds_nul) {
        return refusal{false, 0, "the name " + std::string(holds_a_nul), true};
    }
    if (opened == nullptr) {
        return std::nullopt;
    }
    if (S_ISDIR(opened->st_mode)) {
        return refusal{false, EISDIR, std::strerror(EISDIR), true};
    }
    if (is_the_output(identity_of(*opened))) {
        return refusal{true, 0, "input file is also the output", true};
    }
    return std::nullopt;
}

void raise(const refusal& refused, text name) {
    if (refused.is_the_output) {
        throw io_error(std::string(name) + ": " + refused.why);
    }
    if (!refused.says_name) {
        throw name_error::unnamed(refused.why, refused.error);
    }
    throw name_error(name, refused.why, refused.error);
}

bool is_the_output(const file_identity& identity) {
    // Two empty identities compare equal, so without has_value an unknown input would pass for an
    // unknown output.
    const file_identity& output = current_output().output().identity();
    return output.has_value() && output == identity;
}

} // namespace runtime
