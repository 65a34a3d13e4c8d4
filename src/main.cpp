// Process entry: the renderer helper when asked for, else the application.
#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (auto code = parlanto::app::run_renderer_helper_from_args(args)) return *code;
    return parlanto::app::run(args);
}
