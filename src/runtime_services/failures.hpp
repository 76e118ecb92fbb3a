// The kinds of failure a run can meet.
#pragma once

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace runtime {

// A failure said in words that may hold any byte, a NUL too, as a listed name may: message()
// gives them all, what() only up to a NUL. Shared, so that a copy cannot fail.
class failure : public std::exception {
  public:
    explicit failure(std::string message)
        : message_(std::make_shared<const std::string>(std::move(message))) {}
    const char* what() const noexcept override { return message_->c_str(); }
    std::string_view message() const noexcept { return *message_; }

  private:
    std::shared_ptr<const std::string> message_;
};

// What a failure of a call on a file says: its name, then the system's words for error.
inline std::string reason(std::string_view name, int error) {
    return std::string(name) + ": " + std::strerror(error);
}

// A file that cannot be opened for reading as a text file; error is the errno that said so,
// or 0 for a refusal of the program's own.
class name_error : public failure {
  public:
    explicit name_error(std::string message, int error = 0)
        : failure(std::move(message)), error_(error) {}
    int error() const noexcept { return error_; }

  private:
    int error_;
};

// A substring search asked to look for the empty string.
struct pattern_error : failure {
    using failure::failure;
};

// A read or a write that the system refused.
struct io_error : failure {
    using failure::failure;
};

} // namespace runtime
