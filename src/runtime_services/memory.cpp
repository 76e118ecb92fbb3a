// Where large buffers come from.
#include "memory.hpp"

#include "system_calls.hpp"

#include <cstdint>
#include <new>

namespace runtime {
namespace {

// Mapped a huge page longer, then trimmed to start on one.
aligned_bytes map_huge(std::size_t size) {
    const std::size_t length = round_up(size, huge_page_size);
    // The extra huge page guarantees that an aligned stretch of length bytes lies inside, wherever
    // the mapping starts.
    char* const mapped = static_cast<char*>(system_calls::map_memory(length + huge_page_size));
    if (mapped == nullptr) {
        throw std::bad_alloc();
    }
    const auto address = reinterpret_cast<std::uintptr_t>(mapped);
    // A mapping that starts 1 MiB past a boundary gives front = 1 MiB; that much is unmapped here
    // and the other 1 MiB behind the kept part.
    const std::size_t front = round_up(address, huge_page_size) - address;
    if (front != 0) {
        system_calls::unmap_memory(mapped, front);
    }
    if (front != huge_page_size) {
        system_calls::unmap_memory(mapped + front + length, huge_page_size - front);
    }
    take_huge_pages(mapped + front, length);
    return aligned_bytes(mapped + front, aligned_delete{length});
}

} // namespace

// The heap branch must pass the same alignment that allocate_aligned gave to new.
void aligned_delete::operator()(char* bytes) const noexcept {
    if (mapped != 0) {
        system_calls::unmap_memory(bytes, mapped);
    } else {
        ::operator delete[](bytes, std::align_val_t{page_size});
    }
}

aligned_bytes allocate_aligned(std::size_t count) {
    if (count >= huge_page_size) {
        return map_huge(count);
    }
    return aligned_bytes(new (std::align_val_t{page_size}) char[count], aligned_delete{});
}

void take_huge_pages(char* memory, std::size_t length) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t first = round_up(address, huge_page_size) - address;
    const std::uintptr_t end = (address + length) / huge_page_size * huge_page_size - address;
    // With no boundary inside the range, end wraps: 512 KiB starting 1 MiB past a boundary gives
    // end = -1 MiB, a huge unsigned number that passes first < end, and only end <= length rejects
    // it.
    if (first < end && end <= length) {
        system_calls::advise_huge_pages(memory + first, end - first);
    }
}

} // namespace runtime
