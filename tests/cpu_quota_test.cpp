// The CPUs of a cgroup's quota, from the files that state it, as a container or a systemd
// unit writes them.
#include "runtime_services/cpu_quota.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace quota = runtime::cpu_quota;

TEST(cpu_quota, finds_the_process_cgroups_of_either_hierarchy) {
    // The cpu controller shares its line with cpuacct, so its path is found only by matching whole
    // names in the comma-separated list; the unified path comes from the line with number 0 and no
    // controllers.
    const quota::cgroups hybrid = quota::of_process(
        "9:name=systemd:/\n4:memory:/jobs/a\n2:cpu,cpuacct:/jobs/b\n1:cpuset:/\n0::/unified\n");
    EXPECT_EQ(hybrid.cpu_controller, "/jobs/b");
    EXPECT_EQ(hybrid.unified, "/unified");
    const quota::cgroups v2 = quota::of_process("0::/system.slice/x.service\n");
    EXPECT_EQ(v2.unified, "/system.slice/x.service");
    EXPECT_EQ(v2.cpu_controller, std::nullopt);
    // A line without colons is passed over, and both paths stay unset.
    const quota::cgroups none = quota::of_process("3:cpuacct:/a\n2:cpuset:/b\nbroken\n");
    EXPECT_EQ(none.cpu_controller, std::nullopt) << "cpuacct and cpuset are not cpu";
    EXPECT_EQ(none.unified, std::nullopt);
}

TEST(cpu_quota, a_quota_may_be_set_on_the_cgroup_or_any_parent) {
    // The order runs from the cgroup itself up to the root, which is the empty string; "/" and ""
    // both give that one entry, so the root is not listed twice.
    EXPECT_EQ(quota::with_parents("/jobs/b/c"),
              (std::vector<std::string>{"/jobs/b/c", "/jobs/b", "/jobs", ""}));
    EXPECT_EQ(quota::with_parents("/"), std::vector<std::string>{""});
    EXPECT_EQ(quota::with_parents(""), std::vector<std::string>{""});
}

TEST(cpu_quota, counts_whole_cpus_and_none_without_a_quota) {
    struct max_case {
        std::string cpu_max;
        std::optional<int> cpus;
    };
    // Quota over period rounds down but never below one: 250000 / 100000 gives 2, and 50000 /
    // 100000 gives 1. A zero quota or unreadable number counts as no quota.
    const std::vector<max_case> cases = {
        {"max 100000\n", std::nullopt}, {"100000 100000\n", 1},       {"250000 100000\n", 2},
        {"50000 100000\n", 1},          {"0 100000\n", std::nullopt}, {"", std::nullopt},
        {"12x 100000\n", std::nullopt},
    };
    for (const max_case& c : cases) {
        EXPECT_EQ(quota::from_cpu_max(c.cpu_max), c.cpus) << c.cpu_max;
    }
    // Here -1 means unlimited, as "max" does above.
    EXPECT_EQ(quota::from_cfs("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(quota::from_cfs("400000\n", "100000\n"), 4);
    EXPECT_EQ(quota::from_cfs("", ""), std::nullopt);
}

} // namespace
