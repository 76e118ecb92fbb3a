// What open refuses to read.
#include "open_rules.hpp"

#include "failures.hpp"
#include "text_io.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

namespace runtime {

std::optional<refusal> refused(text name, const struct stat* opened) {
    // Said without a copy of the name: a listed name may be as long as a file.
    if (name.size() >= PATH_MAX) {
        return refusal{false, ENAMETOOLONG,
                       "a name of " + std::to_string(name.size()) +
                           " bytes: " + std::strerror(ENAMETOOLONG)};
    }
    if (name.find('\0') != text::npos) {
        return refusal{false, 0, std::string(name) + ": the name holds a NUL byte"};
    }
    if (opened == nullptr) {
        return std::nullopt;
    }
    if (S_ISDIR(opened->st_mode)) {
        return refusal{false, EISDIR, reason(name, EISDIR)};
    }
    if (is_the_output(identity_of(*opened))) {
        return refusal{true, 0, std::string(name) + ": input file is also the output"};
    }
    return std::nullopt;
}

void raise(const refusal& refused) {
    if (refused.is_the_output) {
        throw io_error(refused.reason);
    }
    throw name_error(refused.reason, refused.error);
}

bool is_the_output(const file_identity& identity) {
    const file_identity& output = current_output().output().identity();
    return output.has_value() && output == identity;
}

} // namespace runtime
