// The hand-over at a file's turn.
#include "hand_over.hpp"

#include "runtime_services/failures.hpp"
#include "runtime_services/system_calls.hpp"

#include <cerrno>

namespace lorvane {

namespace calls = runtime::system_calls;

bool still_the_same(const record& listed, struct stat& now) {
    // The stamp is taken only once stat_path has filled now; a name that can no longer be looked
    // up counts as changed.
    return calls::stat_path(listed.name.c_str(), &now) == 0 && file_stamp::of(now) == listed.stamp;
}

bool leads_into_own_state(const std::string& name) {
    const runtime::owned_descriptor found(calls::look_path(name.c_str()));
    if (!found.is_open()) {
        // Any other failure, such as ENOENT, answers false.
        return errno == ELOOP;
    }
    struct stat status {};
    return calls::fstat(found.get(), &status) == 0 && runtime::made_when_read(found.get(), status);
}

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

void open_by_name(runtime::file_handle& file, const std::string& name,
                  const std::function<bool()>& give_back) {
    for (;;) {
        try {
            runtime::open(file, name);
            return;
        } catch (const runtime::name_error& failure) {
            // Asks give_back only after EMFILE or ENFILE; any other error, or a false from it,
            // passes the same name_error on. Nothing else bounds the retries, so give_back must
            // return false once it has nothing left to give.
            if (!out_of_descriptors(failure.error()) || !give_back()) {
                throw;
            }
        }
    }
}

} // namespace lorvane
