// cvpack mount and cvpack unmount on the command line.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>

namespace cvpack {

class MountCommands {
  public:
    virtual ~MountCommands() = default;
    // Whether one of the two was given, and then its run: its exit status.
    virtual bool parsed() const = 0;
    virtual int run() = 0;
};

// Adds both subcommands to the command line.
std::unique_ptr<MountCommands> add_mount_commands(CLI::App& app);

}  // namespace cvpack
