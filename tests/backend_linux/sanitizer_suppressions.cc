/*
 * What the sanitizers must not count against us: GLib's type system and
 * umockdev keep allocations for the whole process by design (the testbed is
 * never torn down). Nothing of this system is suppressed.
 */
extern "C" char const *__lsan_default_suppressions() {
    return "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libumockdev.so\n";
}
