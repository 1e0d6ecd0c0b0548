// The server tools `tesk-server`: one command line of the operators' and the
// scheduled units' commands, printed as text or as one JSON line.
#include "internal/cli/command.hpp"
#include "internal/cli/run.hpp"

int main(int argc, char** argv) { return tesk::cli::Main(tesk::cli::Server(), argc, argv); }
