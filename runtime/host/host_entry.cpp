// main.so is built from the host library; its one export is init.
