#pragma once
// The process entry of vorn-node: runtime, logging, command line, dispatch, exit status.

namespace vorn::node {

int node_main(int argc, char** argv);

}  // namespace vorn::node
