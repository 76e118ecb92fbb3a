// The run over other hosts: GNU parallel started on the list, each part's file read back in
// list order, checked by its trailer, and written out.
#include "hosts.hpp"

#include "held_report.hpp"
#include "part_trailer.hpp"
#include "remote_part.hpp"
#include "rest_walk.hpp"

#include "lorvane/driver.hpp"
#include "lorvane/entry.hpp"
#include "runtime_services/descriptor.hpp"
#include "runtime_services/diagnostics.hpp"
#include "runtime_services/failures.hpp"
#include "runtime_services/system_calls.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace parallel {
namespace {
namespace calls = runtime::system_calls;
namespace fs = std::filesystem;

// A job's argument holds the search string in hex: twice its bytes, within what one argument
// of a command line may hold (128 KiB) with room for the rest.
constexpr std::size_t most_pattern_bytes = std::size_t{32} << 10;
// A host that does not answer is given up after this many seconds, not ssh's minutes; a host
// that stops answering mid-run, after three silent probes this far apart.
constexpr const char* default_ssh =
    "ssh -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=5 -o ServerAliveCountMax=3";
// Parts a host: one, and one job slot, by default: each part costs a login, and a host's
// part is searched there by workers on its cores.
constexpr std::uint64_t parts_a_host = 1;
constexpr std::uint64_t fewest_block = std::uint64_t{64} << 10;
constexpr std::uint64_t most_block = std::uint64_t{4} << 20;
// GNU parallel cuts a block at its last line feed, so a block holds a longest name more than
// its share, lest a last small block wait for a slot: a name that opens is shorter than this.
constexpr std::uint64_t block_slack = PATH_MAX;
// A failed job's log line, waited for 2 s: once, under load, its file came before its line.
constexpr int job_log_waits = 200;
// A look at the log every so often while it is waited for.
constexpr int job_log_wait_ms = 10;

// A failure of the hosts' own, said as lorvane-parallel's.
struct host_failure : runtime::failure {
    using failure::failure;
};

bool on_path(const char* name) {
    const char* path = std::getenv("PATH");
    for (std::string directories = path ? path : "";;) {
        const std::size_t colon = directories.find(':');
        const std::string directory = directories.substr(0, colon);
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        if (colon == std::string::npos) {
            return false;
        }
        directories.erase(0, colon + 1);
    }
}

std::string own_program() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? "lorvane-parallel" : self.string();
}

// One run's use of GNU parallel: its process, the paths it prints, what it says on standard
// error, and the directory its files go to, removed by a helper once this process ends, however
// it ends.
class parallel_jobs {
  public:
    // directory: where its files go, made for this run, and removed with it.
    parallel_jobs(const options& given, const std::string& pattern, std::uint64_t list_bytes,
                  const run_plan& plan, std::string directory);
    ~parallel_jobs() { stop(); }
    parallel_jobs(const parallel_jobs&) = delete;
    parallel_jobs& operator=(const parallel_jobs&) = delete;

    // The next part's file, in list order; empty at the end.
    std::string next_path();
    // Ends GNU parallel and its jobs, and removes what they left.
    void stop();
    // GNU parallel's status once it has ended by itself: 0 when every job ended well.
    int ended();
    // What GNU parallel's job log and its last line on standard error say of job sequence's
    // failure: the host and the reason.
    std::string failure_of(std::uint64_t sequence);

  private:
    std::string directory_;
    pid_t process_ = -1;
    int status_ = 0;
    runtime::owned_descriptor paths_;
    runtime::owned_descriptor said_;
    runtime::owned_descriptor keeper_; // its end closes when this process ends
    std::string pending_;
};

std::vector<std::string> parallel_arguments(const options& given, const std::string& hex,
                                            std::uint64_t list_bytes, const run_plan& plan,
                                            const std::string& directory) {
    const std::uint64_t parts = given.hosts.size() * parts_a_host;
    const std::uint64_t block =
        std::clamp((list_bytes + parts - 1) / parts + block_slack, fewest_block, most_block);
    const unsigned jobs = given.jobs > 0 || given.part_names != 0 ? plan.jobs : parts_a_host;
    std::error_code error;
    std::vector<std::string> arguments = {
        "parallel", "--plain", "--keep-order", "--files", "--tmpdir", directory, "--pipe",
        "--recend", "\n", "--block", std::to_string(block), "-j", std::to_string(jobs),
        // Each host once, then any again: a part is run again where its host failed. (Its
        // --filter-hosts fails on every host in GNU parallel 20221122: "ncores missing".)
        "--retries", std::to_string(given.hosts.size() + 1),
        // Each job's standard error in <sequence>.err, its output in <sequence>, whose path it
        // prints; the job log says which host ran it and how it ended.
        "--results", directory + "/{#}", "--joblog", directory + "/jobs", "--ssh",
        given.ssh.empty() ? default_ssh : given.ssh, "--wd", fs::current_path(error).string()};
    if (given.part_names != 0) {
        arguments.insert(arguments.end(), {"-N", std::to_string(given.part_names)});
    }
    for (const std::string& host : given.hosts) {
        arguments.insert(arguments.end(), {"-S", host});
    }
    arguments.insert(arguments.end(),
                     {own_program(), "--part", hex.empty() ? "-" : hex, "--sequence", "{#}"});
    // A name of the output's inode is left to its turn here, where the output is known.
    struct stat output {};
    if (calls::fstat(1, &output) == 0 && S_ISREG(output.st_mode)) {
        arguments.insert(arguments.end(), {"--output-inode", std::to_string(output.st_ino)});
    }
    return arguments;
}

// A private directory for GNU parallel's files under temporary, or nothing where it takes none.
std::optional<std::string> make_run_directory(const std::string& temporary) {
    std::string made = (fs::path(temporary) / "lorvane-parallel.XXXXXX").string();
    if (mkdtemp(made.data()) == nullptr) {
        return std::nullopt;
    }
    return made;
}

parallel_jobs::parallel_jobs(const options& given, const std::string& pattern,
                             std::uint64_t list_bytes, const run_plan& plan, std::string directory)
    : directory_(std::move(directory)) {
    int keeper[2];
    if (calls::make_pipe(keeper) != 0) {
        throw runtime::io_error(runtime::reason("a pipe", errno));
    }
    keeper_.reset(keeper[1]);
    runtime::owned_descriptor keeper_end(keeper[0]);
    if (calls::fork_process() == 0) {
        // The helper: it waits for this process's end, then removes the directory.
        calls::close_between(3, static_cast<unsigned>(keeper[0]) - 1);
        calls::close_between(static_cast<unsigned>(keeper[0]) + 1, ~0U);
        char byte;
        while (calls::read(keeper[0], &byte, 1) != 0 && errno == EINTR) {
        }
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
        _exit(0);
    }
    keeper_end.reset();
    // In memory, so that GNU parallel's words are kept where its directory's space ran out.
    said_.reset(calls::make_memory_file("GNU parallel's words"));
    int paths[2];
    if (!said_.is_open() || calls::make_pipe(paths) != 0) {
        throw runtime::io_error(runtime::reason("a pipe", errno));
    }
    paths_.reset(paths[0]);
    runtime::owned_descriptor paths_end(paths[1]);
    const std::vector<std::string> arguments =
        parallel_arguments(given, to_hex(pattern), list_bytes, plan, directory_);
    const pid_t parent = calls::own_process();
    process_ = calls::fork_process();
    if (process_ == 0) {
        // Ended with the run: GNU parallel ends its jobs on a TERM.
        const int list = calls::open_for_reading("alllist.txt");
        if (!calls::die_with_parent(parent, SIGTERM) || list < 0 ||
            calls::duplicate_to(list, 0) < 0 || calls::duplicate_to(paths[1], 1) < 0 ||
            calls::duplicate_to(said_.get(), 2) < 0) {
            _exit(127);
        }
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execvp("parallel", argv.data());
        _exit(127);
    }
    if (process_ < 0) {
        throw runtime::io_error(runtime::reason("GNU parallel", errno));
    }
}

std::string parallel_jobs::next_path() {
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string path = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return path;
        }
        std::array<char, 4096> block;
        const ssize_t got = calls::read(paths_.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return "";
        }
        pending_.append(block.data(), static_cast<std::size_t>(got));
    }
}

void parallel_jobs::stop() {
    if (process_ > 0) {
        // GNU parallel ends its jobs on a TERM, and its ssh ends the remote ones.
        calls::signal_process(process_, SIGTERM);
        while (calls::wait_process(process_, &status_, 0) < 0 && errno == EINTR) {
        }
        process_ = -1;
    }
    paths_.reset();
    said_.reset();
    if (!directory_.empty()) {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
        directory_.clear();
    }
    keeper_.reset();
}

int parallel_jobs::ended() {
    if (process_ > 0) {
        while (calls::wait_process(process_, &status_, 0) < 0 && errno == EINTR) {
        }
        process_ = -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

// The last line that a file holds, or nothing.
std::string last_line(std::istream&& from) {
    std::string last;
    for (std::string line; std::getline(from, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back(); // ssh ends its lines with a carriage return
        }
        if (!line.empty()) {
            last = line;
        }
    }
    return last;
}

std::string parallel_jobs::failure_of(std::uint64_t sequence) {
    // The job's own words (ssh's where it failed), else GNU parallel's.
    std::string said =
        last_line(std::ifstream(directory_ + "/" + std::to_string(sequence) + ".err"));
    if (said.empty()) {
        std::string own;
        std::array<char, 4096> block;
        for (off_t at = 0;;) {
            const ssize_t got = calls::pread(said_.get(), block.data(), block.size(), at);
            if (got <= 0) {
                break;
            }
            own.append(block.data(), static_cast<std::size_t>(got));
            at += got;
        }
        said = last_line(std::istringstream(own));
    }
    // The job log's columns: Seq Host Starttime JobRuntime Send Receive Exitval Signal Command.
    std::string host = "no host";
    std::string status;
    for (int wait = 0; host == "no host" && wait < job_log_waits; ++wait) {
        if (wait > 0) {
            calls::poll_descriptors(nullptr, 0, job_log_wait_ms);
        }
        std::ifstream log(directory_ + "/jobs");
        for (std::string line; std::getline(log, line);) {
            std::istringstream fields(line);
            std::string seq, where, start, runtime, sent, received, exit_value, signal;
            fields >> seq >> where >> start >> runtime >> sent >> received >> exit_value >> signal;
            // A line without its line feed is still being written.
            if (seq != std::to_string(sequence) || log.eof()) {
                continue;
            }
            host = "host " + where;
            // A SIGPIPE is GNU parallel's, whose job no longer read its part.
            status = exit_value == "127"
                         ? "exit status 127: lorvane-parallel is not there at " + own_program()
                     : exit_value == "255"             ? "ssh failed"
                     : signal != "0" && signal != "13" ? "signal " + signal
                     : exit_value != "0"               ? "exit status " + exit_value
                                                       : "";
        }
    }
    std::string reason = host;
    if (!status.empty()) {
        reason += ", " + status;
    }
    if (!said.empty()) {
        reason += ": " + said;
    }
    return reason;
}

// A part's file read back: its trailer, and its report written to standard output.
struct part_file {
    part_trailer trailer;
    std::uint64_t report = 0; // bytes of report at its start
};

std::optional<part_file> read_part(const runtime::owned_descriptor& file) {
    struct stat status {};
    if (calls::fstat(file.get(), &status) != 0) {
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    std::string end(std::min<std::uint64_t>(size, trailer_window), '\0');
    if (calls::pread(file.get(), end.data(), end.size(), static_cast<off_t>(size - end.size())) !=
        static_cast<ssize_t>(end.size())) {
        return std::nullopt;
    }
    const std::optional<trailer_line> line = parse_trailer_line(end);
    if (!line || line->line_size + line->first_size + line->second_size > size) {
        return std::nullopt;
    }
    part_file read;
    read.trailer = line->trailer;
    read.report = size - line->line_size - line->first_size - line->second_size;
    std::string words(line->first_size + line->second_size, '\0');
    if (calls::pread(file.get(), words.data(), words.size(), static_cast<off_t>(read.report)) !=
        static_cast<ssize_t>(words.size())) {
        return std::nullopt;
    }
    read.trailer.first = words.substr(0, line->first_size);
    read.trailer.second = words.substr(line->first_size);
    return read;
}

// What a missing name said on its host, said here as one run says it.
void say_why_missing(const part_trailer& trailer, std::uint64_t line) {
    lorvane::say_why_missing(missing_name(trailer), true, line);
}

// alllist.txt as GNU parallel is given it: each part that comes back must hold its next bytes.
class given_list {
  public:
    given_list() : list_(calls::open_for_reading("alllist.txt")) {}

    // True where the trailer's names are the list's bytes from where the parts so far end;
    // they are then the parts' too.
    bool holds(const part_trailer& trailer) {
        std::array<char, 64 << 10> block;
        std::uint64_t hash = names_hash_start;
        for (std::uint64_t at = 0; at < trailer.name_bytes;) {
            const ssize_t got = calls::pread(list_.get(), block.data(),
                                             static_cast<std::size_t>(std::min<std::uint64_t>(
                                                 block.size(), trailer.name_bytes - at)),
                                             static_cast<off_t>(offset_ + at));
            if (got <= 0) {
                return false;
            }
            hash = hash_names({block.data(), static_cast<std::size_t>(got)}, hash);
            at += static_cast<std::uint64_t>(got);
        }
        if (hash != trailer.names_hash) {
            return false;
        }
        offset_ += trailer.name_bytes;
        return true;
    }
    // True where the parts so far hold the whole list.
    bool ended() const {
        struct stat status {};
        return calls::fstat(list_.get(), &status) == 0 &&
               static_cast<std::uint64_t>(status.st_size) == offset_;
    }
    void close() { list_.reset(); }

  private:
    runtime::owned_descriptor list_;
    std::uint64_t offset_ = 0; // of the next part's names
};

int run_parts(parallel_jobs& jobs, const runtime::unbounded_string& pattern) {
    given_list list;
    std::uint64_t lines = 0;
    // The rest walked here from line lines_before + 1, no descriptor of the parts' left open.
    const auto rest_from = [&](std::uint64_t lines_before) {
        jobs.stop();
        list.close();
        return walk_rest(pattern, lines_before);
    };
    for (std::uint64_t sequence = 1;; ++sequence) {
        const std::string path = jobs.next_path();
        if (path.empty()) {
            if (const int status = jobs.ended(); status != 0) {
                throw host_failure("GNU parallel ended with status " + std::to_string(status) +
                                   " at the part from line " + std::to_string(lines + 1) +
                                   " of alllist.txt: " + jobs.failure_of(sequence));
            }
            if (!list.ended()) {
                return rest_from(lines); // a part never came back
            }
            jobs.stop();
            return finish_report(pattern, 0);
        }
        part_trailer trailer;
        {
            runtime::owned_descriptor file(calls::open_for_reading(path.c_str()));
            const std::optional<part_file> part = read_part(file);
            if (!part || part->trailer.sequence != sequence) {
                throw host_failure("the part from line " + std::to_string(lines + 1) +
                                   " of alllist.txt failed on every host tried, the last " +
                                   jobs.failure_of(sequence));
            }
            if (part->report != part->trailer.report_bytes || !list.holds(part->trailer)) {
                // Another part's names, or more than one try of this one: GNU parallel's
                // retries can give either. The rest is walked here instead.
                file.reset();
                return rest_from(lines);
            }
            send_whole(1, file.get(), part->report, "standard output");
            trailer = part->trailer;
        }
        calls::remove_name(path.c_str());
        switch (trailer.end.kind) {
        case part_end::complete:
            if (trailer.walked < trailer.lines) {
                // Its last line was empty, which a part takes for its end: its turn says.
                return rest_from(lines + trailer.walked);
            }
            lines += trailer.lines;
            break;
        case part_end::missing:
            jobs.stop();
            say_why_missing(trailer, lines + trailer.end.line);
            return finish_report(pattern, 0);
        case part_end::failed:
            jobs.stop();
            runtime::put_diagnostic(trailer.first, trailer.second);
            lorvane::close_report();
            return 1;
        case part_end::at_turn:
            return rest_from(lines + trailer.end.line - 1);
        }
    }
}

} // namespace

std::optional<int> run_on_hosts(const options& given, const runtime::unbounded_string& pattern,
                                std::uint64_t list_bytes, const run_plan& plan) {
    if (pattern.size() > most_pattern_bytes) {
        return std::nullopt;
    }
    if (!on_path("parallel")) {
        runtime::put_program_diagnostic("lorvane-parallel", "GNU parallel is needed for other "
                                                            "hosts (apt-get install parallel)");
        return 1;
    }
    std::optional<std::string> directory = make_run_directory(plan.temporary);
    if (!directory) {
        return std::nullopt; // TMPDIR takes no directory: the parts are searched here
    }
    try {
        if (calls::write(1, "\n", 1) != 1) {
            throw runtime::io_error(runtime::reason("standard output", errno));
        }
        parallel_jobs jobs(given, pattern, list_bytes, plan, std::move(*directory));
        return run_parts(jobs, pattern);
    } catch (const host_failure& failure) {
        lorvane::close_report();
        runtime::put_program_diagnostic("lorvane-parallel", failure.message());
        return 1;
    } catch (...) {
        const runtime::text failure = lorvane::failure_words();
        runtime::put_diagnostic(failure, lorvane::close_report());
        return 1;
    }
}

} // namespace parallel
