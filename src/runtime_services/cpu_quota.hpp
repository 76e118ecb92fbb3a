// The whole CPUs that a CPU cgroup's quota gives a process, read from the files that state it:
// the system-call seam reads them, these functions only parse.
#pragma once

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::cpu_quota {

// The process's CPU cgroups, as /proc/self/cgroup names them: the unified hierarchy's (cgroup
// v2, the line "0::PATH") and the cpu controller's (v1, "N:CONTROLLERS:PATH" with cpu among
// the controllers).
struct cgroups {
    std::optional<std::string> unified;
    std::optional<std::string> cpu_controller;
};

inline cgroups of_process(std::string_view lines) {
    cgroups found;
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) {
            continue;
        }
        const std::string path(line.substr(second + 1));
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            found.unified = path;
        }
        while (!controllers.empty()) {
            const std::size_t comma = controllers.find(',');
            if (controllers.substr(0, comma) == "cpu") {
                found.cpu_controller = path;
            }
            controllers.remove_prefix(comma == std::string_view::npos ? controllers.size()
                                                                      : comma + 1);
        }
    }
    return found;
}

// A cgroup's path and its parents' up to the hierarchy's root (""), each a quota may be set on:
// "/a/b" gives "/a/b", "/a" and "".
inline std::vector<std::string> with_parents(std::string path) {
    std::vector<std::string> paths;
    while (!path.empty() && path != "/") {
        paths.push_back(path);
        path.erase(path.rfind('/'));
    }
    paths.emplace_back();
    return paths;
}

// A whole number that starts text, after which only blanks come; none otherwise.
inline std::optional<std::int64_t> leading_number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() ||
        text.substr(static_cast<std::size_t>(end - text.data())).find_first_not_of(" \n") !=
            std::string_view::npos) {
        return std::nullopt;
    }
    return value;
}

// The whole CPUs of quota microseconds in each period, at least 1; none where either is not
// a positive number (-1 and "max" say there is no quota).
inline std::optional<int> whole_cpus(std::optional<std::int64_t> quota,
                                     std::optional<std::int64_t> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) {
        return std::nullopt;
    }
    return static_cast<int>(std::clamp<std::int64_t>(*quota / *period, 1, INT_MAX));
}

// v2's cpu.max: "QUOTA PERIOD", or "max PERIOD" without a quota.
inline std::optional<int> from_cpu_max(std::string_view text) {
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
        return std::nullopt;
    }
    return whole_cpus(leading_number(text.substr(0, blank)),
                      leading_number(text.substr(blank + 1)));
}

// v1's cpu.cfs_quota_us and cpu.cfs_period_us.
inline std::optional<int> from_cfs(std::string_view quota, std::string_view period) {
    return whole_cpus(leading_number(quota), leading_number(period));
}

} // namespace runtime::cpu_quota
