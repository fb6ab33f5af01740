#include "shell/shell.hpp"

int main() { run(); }
