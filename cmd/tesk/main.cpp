// The client tool `tesk`: one command line of the client's commands, run
// through the remote API or locally, printed as text or as one JSON line.
#include "internal/cli/command.hpp"
#include "internal/cli/run.hpp"

int main(int argc, char** argv) { return tesk::cli::Main(tesk::cli::Client(), argc, argv); }
