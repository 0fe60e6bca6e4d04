// main.so is built from the host library; its exports are init and
// check_configuration.
