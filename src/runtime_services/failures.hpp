// The kinds of failure a run can meet.
#pragma once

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

// A file that cannot be opened for reading as a text file.
struct name_error : failure {
    using failure::failure;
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
