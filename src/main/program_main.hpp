// The whole program behind `main`: builds the runtime, runs the asynchronous
// main body and turns its result into the exit status.
#pragma once

namespace norvel {

int program_main(int argc, char** argv);

}  // namespace norvel
