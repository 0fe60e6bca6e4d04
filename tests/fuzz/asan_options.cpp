// Built into every fuzz target. The sanitizer runtime of clang up to 16 takes
// a dynamic TLS block of a dlopen'ed plug-in that starts 16 bytes into a page
// for glibc 2.19's layout and reads a made-up range from it; LeakSanitizer's
// scan then dies with signal 11 (seen with the taskcrew pool's threads).
// Without the __tls_get_addr interception the leak check runs as before: the
// plug-ins' thread_local data is plain values. ASAN_OPTIONS still apply.
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
