// The text file service: the file handle, opening and closing.
#include "text_io.hpp"

#include "failures.hpp"
#include "open_rules.hpp"
#include "system_calls.hpp"

#include <cerrno>
#include <cstring>
#include <linux/magic.h>
#include <optional>
#include <sys/sysmacros.h>
#include <utility>

namespace runtime {
namespace {

// Standard output, described once: which regular file or pipe it writes to, if any.
file_handle standard_output() {
    struct stat status {};
    const file_identity identity =
        system_calls::fstat(1, &status) == 0 ? identity_of(status) : std::nullopt;
    file_handle output;
    output.file.emplace<output_file>().attach(1, "standard output", identity);
    return output;
}

// The handle takes descriptor, just opened on path, unless open's rules refuse what it is;
// known, when given, is what the descriptor is open on.
void take_descriptor(file_handle& file, std::string path, owned_descriptor descriptor,
                     const struct stat* known = nullptr) {
    struct stat status {};
    if (known != nullptr) {
        status = *known;
    } else if (system_calls::fstat(descriptor.get(), &status) != 0) {
        const int error = errno;
        throw name_error(path, std::strerror(error), error);
    }
    if (const std::optional<refusal> refusal = refused(path, &status)) {
        raise(*refusal, path);
    }
    // A handle read before keeps its buffer.
    if (file.mode() != file_mode::in_file) {
        file.file.emplace<input_file>();
    }
    file.input().take(std::move(descriptor), std::move(path), status);
}

// What open gives, called again while a signal interrupts it: a descriptor, or -1 with errno.
template <class Open> int opened_uninterrupted(Open open) {
    int descriptor;
    do {
        descriptor = open();
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// The file systems whose files' bytes are made as they are read, of the kernel's or the
// process's own state: /proc and /sys wherever mounted, and those kin to them.
bool makes_bytes_when_read(unsigned long type) {
    switch (type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BINFMTFS_MAGIC:
    case NSFS_MAGIC:
    case BPF_FS_MAGIC:
        return true;
    default:
        return false;
    }
}

// The directory that looked objects are opened through, opened once.
int descriptor_directory() {
    static const owned_descriptor directory(system_calls::open_descriptor_directory());
    return directory.get();
}

[[noreturn]] void raise_errno(const std::string& path, int error) {
    throw name_error(path, std::strerror(error), error);
}

// The inode that leave_to_turn was given.
ino_t left_to_turn = 0;

} // namespace

bool made_when_read(int descriptor, const struct stat& status) {
    // Such file systems sit on devices of major 0, as tmpfs and FUSE do; disks never do. The
    // last such device's answer is kept: one file system a device.
    if (major(status.st_dev) != 0) {
        return false;
    }
    static std::optional<std::pair<dev_t, bool>> last;
    if (last && last->first == status.st_dev) {
        return last->second;
    }
    unsigned long type = 0;
    if (system_calls::file_system_type(descriptor, &type) != 0) {
        return true; // not known: only its turn reads it
    }
    last = std::pair(status.st_dev, makes_bytes_when_read(type));
    return last->second;
}

void leave_to_turn(ino_t inode) {
    left_to_turn = inode;
}

early_look look_early(text name) {
    early_look look;
    if (refused(name)) {
        return look; // open_looked refuses it as open does
    }
    const std::string path(name);
    const int descriptor =
        opened_uninterrupted([&] { return system_calls::look_path(path.c_str()); });
    if (descriptor < 0) {
        // A magic link, a loop of links, or a name that this process's own descriptors do not
        // lead to as another's may: whichever, the name's turn meets it as it is, and a
        // failure ends the report there, so nothing is lost by waiting.
        look.error = errno;
        look.at_turn_only = true;
        return look;
    }
    look.path.reset(descriptor);
    if (system_calls::fstat(descriptor, &look.status) != 0) {
        look.error = errno;
        return look;
    }
    const mode_t mode = look.status.st_mode;
    look.at_turn_only = (!S_ISREG(mode) && !S_ISDIR(mode)) ||
                        made_when_read(descriptor, look.status) ||
                        (left_to_turn != 0 && look.status.st_ino == left_to_turn);
    return look;
}

void open_looked(file_handle& file, text name, early_look look) {
    if (const std::optional<refusal> refusal = refused(name)) {
        raise(*refusal, name);
    }
    std::string path(name);
    if (look.error != 0) {
        raise_errno(path, look.error);
    }
    if (const std::optional<refusal> refusal = refused(path, &look.status)) {
        raise(*refusal, path);
    }
    const int descriptor = opened_uninterrupted(
        [&] { return system_calls::reopen_for_reading(descriptor_directory(), look.path.get()); });
    if (descriptor < 0) {
        raise_errno(path, errno);
    }
    take_descriptor(file, std::move(path), owned_descriptor(descriptor), &look.status);
}

std::optional<opened_elsewhere> open_elsewhere(text name) {
    if (refused(name)) {
        return std::nullopt;
    }
    const std::string path(name);
    const int descriptor =
        opened_uninterrupted([&] { return system_calls::open_without_magic_links(path.c_str()); });
    if (descriptor < 0) {
        return std::nullopt;
    }
    opened_elsewhere opened{owned_descriptor(descriptor)};
    if (system_calls::fstat(descriptor, &opened.status) != 0 ||
        made_when_read(descriptor, opened.status)) {
        return std::nullopt;
    }
    return opened;
}

void take_opened(file_handle& file, text name, opened_elsewhere opened) {
    take_descriptor(file, std::string(name), std::move(opened.descriptor), &opened.status);
}

file_handle attach(int descriptor, file_mode mode, std::string name) {
    file_handle file;
    if (mode == file_mode::out_file) {
        file.file.emplace<output_file>().attach(descriptor, std::move(name));
    } else {
        file.input().attach(descriptor, std::move(name));
    }
    return file;
}

void open(file_handle& file, text name) {
    if (const std::optional<refusal> refusal = refused(name)) {
        raise(*refusal, name);
    }
    std::string path(name);
    const int descriptor =
        opened_uninterrupted([&] { return system_calls::open_for_reading(path.c_str()); });
    if (descriptor < 0) {
        const int error = errno;
        throw name_error(path, std::strerror(error), error);
    }
    take_descriptor(file, std::move(path), owned_descriptor(descriptor));
}

void open_ahead(file_handle& file, std::string name, owned_descriptor descriptor, read_ahead block,
                const struct stat& status) {
    take_descriptor(file, std::move(name), std::move(descriptor), &status);
    file.input().take_read_ahead(std::move(block));
}

void close(file_handle& file) {
    if (file.mode() == file_mode::in_file) {
        file.input().close();
    } else {
        file.output().close();
    }
}

file_handle& current_input() {
    static file_handle input = attach(0, file_mode::in_file, "standard input");
    return input;
}

file_handle& current_output() {
    static file_handle output = standard_output();
    return output;
}

} // namespace runtime
