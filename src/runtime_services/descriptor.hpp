// One owner for each open descriptor.
#pragma once

#include "system_calls.hpp"

#include <cerrno>
#include <utility>

namespace runtime {

// An open descriptor and the duty to close it: closed when its owner ends, or when another is
// put in its place. Move-only, so that no descriptor has two owners; -1 while it owns none.
class owned_descriptor {
  public:
    owned_descriptor() = default;
    explicit owned_descriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    owned_descriptor(owned_descriptor&& other) noexcept
        : descriptor_(std::exchange(other.descriptor_, -1)) {}
    owned_descriptor& operator=(owned_descriptor&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.descriptor_, -1));
        }
        return *this;
    }
    owned_descriptor(const owned_descriptor&) = delete;
    owned_descriptor& operator=(const owned_descriptor&) = delete;
    ~owned_descriptor() { reset(); }

    int get() const noexcept { return descriptor_; }
    bool is_open() const noexcept { return descriptor_ >= 0; }

    // Gives the descriptor up to a new owner; owns none after.
    int release() noexcept { return std::exchange(descriptor_, -1); }

    // Closes what is owned, and owns descriptor instead; the close's errno, or 0.
    int reset(int descriptor = -1) noexcept {
        int error = 0;
        if (descriptor_ >= 0 && system_calls::close(descriptor_) != 0) {
            error = errno;
        }
        descriptor_ = descriptor;
        return error;
    }

  private:
    int descriptor_ = -1;
};

} // namespace runtime
