#pragma once
// The grants of the application's own commands, answered by a command
// handler that knows them (the dispatcher: each command's row of the command
// table). The shell asks before anything else runs, so a refusal comes
// first; under a handler that answers no grants, no window may call an
// application command.
#include <string_view>

namespace parlanto::platform::shell {

class CommandGrants {
public:
    virtual ~CommandGrants() = default;
    // The windows (app_context::WindowMask bits) that may call `command`;
    // kNone for a name the handler does not know.
    virtual unsigned granted_windows(std::string_view command) const = 0;
};

}  // namespace parlanto::platform::shell
