#pragma once
// Start of the program: the desktop shell with the backend behind it.

namespace kx40b::factory {

struct RunOptions {
    /// Lets a WebDriver client control the window's web view.
    bool automation = false;
};

/// Builds the application on the shell and runs its event loop. Returns the process's exit
/// status: 0 when the window has closed, 101 when the application could not be built.
int run(const RunOptions& options);

}  // namespace kx40b::factory
