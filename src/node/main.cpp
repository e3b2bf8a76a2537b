/*
 * Program entry point: passes the arguments to node_main and returns its status.
 */
#include "node/entry.h"

int main(int argc, char** argv) {
    return vorn::node::node_main(argc, argv);
}
