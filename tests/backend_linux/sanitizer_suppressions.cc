/*
 * What the sanitizers must not count against us. GLib's type system and
 * umockdev keep allocations for the whole process by design (the testbed is
 * never torn down). umockdev's testbed calls hand data to its own worker
 * thread through GLib in ways ThreadSanitizer cannot follow, and libudev seeds its hash
 * keys without a lock, from umockdev's calls and from libusb's monitor
 * thread alike. Nothing of this system is suppressed: each pattern names a
 * library of the emulation or of the platform.
 */
extern "C" char const *__lsan_default_suppressions() {
    return "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libumockdev.so\n";
}

extern "C" char const *__tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libumockdev.so\n"
           "race:libudev.so\n";
}
