#include "plain_file_system.h"

namespace {

/* A file system that keeps a note allocated before it and frees it when it goes. */
class Noting_file_system : public Plain_file_system {
public:
    Noting_file_system(Vfs::Env &env, void *note) : Plain_file_system(env), _note(note) {}
    ~Noting_file_system() override { _env.alloc().free(_note); }

private:
    void *_note;
};

/* The fault: when the file system's allocation fails, the note allocated first is not freed. */
class Leaky_factory : public Vfs::File_system_factory {
public:
    Vfs::File_system *create(Vfs::Env &env, Orbeln::Xml_node const &) override {
        void *const note = env.alloc().alloc(16);
        return new (env.alloc()) Noting_file_system(env, note);
    }
};

} // namespace

FAULTY_PLUGIN(Leaky_factory)
