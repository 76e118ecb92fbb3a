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

// A file that cannot be opened for reading as a text file: its name, unless it is too long to
// be said again, and why. error is the errno that said so, or 0 for a refusal of the program's
// own. message() is the name, ": " and why.
class name_error : public failure {
  public:
    name_error(std::string_view name, std::string_view why, int error = 0)
        : failure(std::string(name) + ": " + std::string(why)), name_size_(name.size()),
          error_(error) {}
    // For a name not said again.
    static name_error unnamed(std::string why, int error) {
        return name_error(std::move(why), error);
    }

    bool says_name() const noexcept { return name_size_ != std::string_view::npos; }
    std::string_view name() const noexcept {
        return says_name() ? message().substr(0, name_size_) : std::string_view();
    }
    std::string_view why() const noexcept {
        return says_name() ? message().substr(name_size_ + 2) : message();
    }
    int error() const noexcept { return error_; }

  private:
    name_error(std::string why, int error)
        : failure(std::move(why)), name_size_(std::string_view::npos), error_(error) {}

    std::size_t name_size_; // of message()'s start, the name; npos when it holds none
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
