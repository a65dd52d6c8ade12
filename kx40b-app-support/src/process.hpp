#pragma once
// Running a program and collecting its output and exit status.

#include <optional>
#include <string>
#include <vector>

#include "kx40b/expected.hpp"

namespace kx40b::app_support::detail {

struct ProcessOutcome {
    /// The exit status; none when the process was ended by a signal.
    std::optional<int> exit_status;
    int signal = 0;
    std::string standard_output;
    std::string standard_error;
};

/// Starts `program` (a path, not looked up) with `argv` (argv[0] included), the inherited
/// environment and working directory, standard input from /dev/null, and waits for it while
/// collecting both output streams. Fails with the errno of starting or waiting.
kx40b::expected<ProcessOutcome, int> run_process(const std::string& program,
                                                 const std::vector<std::string>& argv);

}  // namespace kx40b::app_support::detail
